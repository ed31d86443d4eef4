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

void put_prefix(char* p, size_t n) {
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
}

// The size that libstdc++ 12 hands to the operation of `resize_and_overwrite` can be the new
// capacity rather than the size asked for (16 to 29 bytes in an empty string): the operations
// here go by the size they asked for.
std::string with_prefix(std::string_view body) {
  const size_t n = body.size();
  std::string out;
  out.resize_and_overwrite(n + 4, [&](char* p, size_t) {
    put_prefix(p, n);
    std::memcpy(p + 4, body.data(), n);
    return n + 4;
  });
  return out;
}

}  // namespace

std::expected<std::string, FrameError> encode_frame(const void* msg, const dovek_formats::protobuf::MessageTable& t) {
  namespace pb = dovek_formats::protobuf;
  {
    // A small frame is written in one pass, with no length pass before it: into room on the
    // stack, its nested lengths put in after their blocks.
    char room[kPatchedLengthsUpTo];
    pb::Writer w(room, room + sizeof room);
    w.lengths_after(true);
    pb::encode_body(msg, t, w);
    if (!w.overflowed()) {
      if (w.position() == 0) return std::unexpected(FrameError::Empty);
      return with_prefix(std::string_view(room, w.position()));
    }
  }
  // A larger one is sized first, and written in place, each nested level sized again.
  const size_t n = pb::encoded_size(msg, t);
  if (n == 0) return std::unexpected(FrameError::Empty);
  if (n > MAX_FRAME_LEN) return std::unexpected(FrameError::TooLarge);
  std::string out;
  bool filled = false;
  out.resize_and_overwrite(n + 4, [&](char* p, size_t) {
    put_prefix(p, n);
    pb::Writer w(p + 4, p + 4 + n);
    pb::encode_body(msg, t, w);
    filled = !w.overflowed() && w.position() == n;
    return filled ? n + 4 : 0;
  });
  if (!filled) return std::unexpected(FrameError::Encode);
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
