#include "rpc/frame.h"

#include <algorithm>
#include <cstring>

#include "fs/file.h"

namespace dovek_rpc {

std::string_view to_string(FrameError e) {
  switch (e) {
    case FrameError::TooLarge:
      return "app-server frame exceeds its size limit";
    case FrameError::Empty:
      return "app-server frame is empty";
    case FrameError::Invalid:
      return "app-server frame is not a valid message";
    case FrameError::Encode:
      return "app-server message serialization failed";
    case FrameError::Read:
      return "app-server input read failed";
  }
  return "app-server input read failed";
}

std::expected<size_t, FrameError> MemoryStream::read_some(char* buf, size_t size) {
  size_t n = std::min({size, chunk_, bytes_.size() - pos_});
  std::memcpy(buf, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::expected<size_t, FrameError> FdStream::read_some(char* buf, size_t size) {
  auto r = dovek_fs::file::read_some(fd_, buf, size);
  if (!r) return std::unexpected(FrameError::Read);
  return *r;
}

namespace {
// Up to this size, moving a nested block to make room for its length costs less than sizing it
// again at each level above it.
constexpr size_t kPatchedLengthsUpTo = 16 * 1024;
}  // namespace

std::expected<std::string, FrameError> encode_frame(const void* msg, const dovek_formats::protobuf::MessageTable& t) {
  size_t n = dovek_formats::protobuf::encoded_size(msg, t);
  if (n == 0) return std::unexpected(FrameError::Empty);
  if (n > MAX_FRAME_LEN) return std::unexpected(FrameError::TooLarge);
  std::string out;
  out.reserve(n + 4);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  dovek_formats::protobuf::Writer w(out);
  // A small frame's nested lengths are put in after their blocks, in the room reserved for it.
  w.lengths_after(n <= kPatchedLengthsUpTo);
  dovek_formats::protobuf::encode_body(msg, t, w);
  if (out.size() != n + 4) return std::unexpected(FrameError::Encode);
  return out;
}

std::expected<uint32_t, FrameError> body_length(const unsigned char prefix[4]) {
  uint32_t n = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
  if (n == 0) return std::unexpected(FrameError::Empty);
  if (n > MAX_FRAME_LEN) return std::unexpected(FrameError::TooLarge);
  return n;
}

namespace {

// Fills `buf` completely; false when the stream ends first.
[[nodiscard]] std::expected<bool, FrameError> fill(ByteStream& in, char* buf, size_t size, size_t& got) {
  while (got < size) {
    auto r = in.read_some(buf + got, size - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return false;
    got += *r;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, FrameError> read_frame(ByteStream& in) {
  unsigned char prefix[4];
  size_t got = 0;
  auto full = fill(in, reinterpret_cast<char*>(prefix), 4, got);
  if (!full) return std::unexpected(full.error());
  if (!*full) {
    if (got == 0) return std::optional<std::string>();
    return std::unexpected(FrameError::Read);
  }
  auto n = body_length(prefix);
  if (!n) return std::unexpected(n.error());
  std::string body(*n, '\0');
  got = 0;
  full = fill(in, body.data(), body.size(), got);
  if (!full || !*full) return std::unexpected(FrameError::Read);
  return std::optional<std::string>(std::move(body));
}

}  // namespace dovek_rpc
