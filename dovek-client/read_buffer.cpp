/*
 * Gathers bytes from a descriptor and cuts whole frames off the front. A read appends after what
 * is held, then take walks from prefix to prefix and moves `pos_` past the complete frames.
 */
#include "dovek-client/read_buffer.h"

#include <algorithm>

#include "fs/file.h"

namespace dovek_client::transport {

ReadBuffer::Taken ReadBuffer::take() {
  Taken out;
  size_t end = pos_;
  for (;;) {
    auto len = announced(end);
    if (!len) {
      out.bad = true;
      break;
    }
    if (!*len || bytes_.size() - end < kPrefix + **len) break;
    last_ = end;
    end += kPrefix + **len;
  }
  if (end == pos_) return out;
  out.bodies = Bodies::framed(bytes_.substr(pos_, end - pos_));
  pos_ = end;
  return out;
}

std::expected<size_t, dovek_fs::io::IoError> ReadBuffer::read(int fd) {
  // Frames already taken are dropped only now, not in take, because last_body still views them;
  // that view ends with this call.
  bytes_.erase(0, pos_);
  pos_ = 0;
  last_ = 0;
  size_t room = kChunk;
  // Relies on take having run since the last read: the front frame is then incomplete and the
  // difference cannot wrap.
  if (auto len = announced(0); len && *len) room = std::max(room, kPrefix + **len - bytes_.size());
  const size_t at = bytes_.size();
  std::expected<size_t, dovek_fs::io::IoError> got;
  // The room is read into as it is, without being cleared first.
  bytes_.resize_and_overwrite(at + room, [&](char* p, size_t) {
    got = dovek_fs::file::read_some(fd, p + at, room);
    return at + (got ? *got : 0);
  });
  // A read of 0 bytes counts as drained, a failed one does not.
  drained_ = got && *got < room;
  return got;
}

std::expected<std::optional<uint32_t>, dovek_rpc::FrameError> ReadBuffer::announced(size_t at) const {
  if (bytes_.size() - at < kPrefix) return std::nullopt;
  auto len = dovek_rpc::body_length(reinterpret_cast<const unsigned char*>(bytes_.data() + at));
  if (!len) return std::unexpected(len.error());
  return *len;
}

}  // namespace dovek_client::transport
