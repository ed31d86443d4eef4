/*
 * Cuts length-prefixed frames out of an asynchronous stream. Bytes read but not yet used lie in
 * buf_ from pos_ to end_; fill() drains them before it reads more, and await_bytes() refills only
 * when none are left. That range is shared without a lock, so calls must not overlap.
 */
#include "rpc/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "async/awaitable.h"
#include "async/fd_stream.h"

namespace dovek_rpc {

dovek_async::Async<std::expected<std::optional<std::string>, FrameError>> FrameReader::next() {
  unsigned char prefix[4];
  auto got = co_await fill(reinterpret_cast<char*>(prefix), sizeof prefix);
  if (!got) co_return std::unexpected(got.error());
  if (*got == 0) co_return std::nullopt;
  if (*got < sizeof prefix) co_return std::unexpected(FrameError::Read);
  auto len = body_length(prefix);
  if (!len) co_return std::unexpected(len.error());
  std::string body(*len, '\0');
  auto got_body = co_await fill(body.data(), body.size());
  if (!got_body) co_return std::unexpected(got_body.error());
  if (*got_body < body.size()) co_return std::unexpected(FrameError::Read);
  co_return std::move(body);
}

dovek_async::Async<std::expected<bool, FrameError>> FrameReader::await_bytes() {
  if (pos_ < end_) co_return true;
  auto r = co_await in_.read_some(buf_, sizeof buf_);
  if (r.cancelled()) dovek_async::throw_cancelled();
  if (r.error) co_return std::unexpected(FrameError::Read);
  if (r.end || r.bytes == 0) co_return false;
  pos_ = 0;
  end_ = r.bytes;
  co_return true;
}

bool FrameReader::frame_buffered() const {
  if (end_ - pos_ < 4) return false;
  auto len = body_length(reinterpret_cast<const unsigned char*>(buf_ + pos_));
  // A refused prefix counts as complete because next() returns its error without reading. With a
  // prefix of 256, 260 buffered bytes are enough: 260 - 4 >= 256.
  return !len || end_ - pos_ - 4 >= *len;
}

dovek_async::Async<std::expected<size_t, FrameError>> FrameReader::fill(char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    if (pos_ < end_) {
      const size_t n = std::min(size - got, end_ - pos_);
      std::memcpy(out + got, buf_ + pos_, n);
      pos_ += n;
      got += n;
      continue;
    }
    // The buffer is empty here. Of a 100000-byte body, 16380 bytes may arrive behind the prefix;
    // the remaining 83620 exceed the buffer and are read straight into `out`.
    const bool direct = size - got >= sizeof buf_;
    auto r = co_await in_.read_some(direct ? out + got : buf_, direct ? size - got : sizeof buf_);
    if (r.cancelled()) dovek_async::throw_cancelled();
    if (r.error) co_return std::unexpected(FrameError::Read);
    if (r.end || r.bytes == 0) co_return got;
    if (direct) {
      got += r.bytes;
    } else {
      pos_ = 0;
      end_ = r.bytes;
    }
  }
  co_return got;
}

}  // namespace dovek_rpc
