#pragma once

// App-server frames: a 4-byte big-endian body length, then one encoded protobuf message of 1 to
// MAX_FRAME_LEN bytes. Frames follow each other with nothing in between.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/protobuf.h"

namespace dovek_rpc {

inline constexpr uint32_t MAX_FRAME_LEN = 1048576;

enum class FrameError : uint8_t {
  TooLarge,  // a body over MAX_FRAME_LEN, written or announced
  Empty,     // a body of zero bytes, written or announced
  Invalid,   // a body that is not the expected envelope
  Encode,    // the encoder did not fill the body exactly
  Read,      // the stream failed, or ended inside a frame
};

// "app-server frame exceeds its size limit", ...
std::string_view to_string(FrameError e);

// A byte stream read one frame at a time. `read_some` fills up to `size` bytes and returns how
// many; 0 means the stream ended; an error fails the frame being read.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  [[nodiscard]] virtual std::expected<size_t, FrameError> read_some(char* buf, size_t size) = 0;
};

// Bytes held in memory, handed out at most `chunk` at a time (partial reads in tests).
class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string_view bytes, size_t chunk = SIZE_MAX) : bytes_(bytes), chunk_(chunk) {}
  [[nodiscard]] std::expected<size_t, FrameError> read_some(char* buf, size_t size) override;
  size_t consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A file descriptor (socket, pipe, standard input); interrupted reads are retried.
class FdStream final : public ByteStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<size_t, FrameError> read_some(char* buf, size_t size) override;

 private:
  int fd_;
};

// The whole frame (prefix and body) for a message of `t`: a small one written in one pass, a
// larger one sized first by the length pass.
[[nodiscard]] std::expected<std::string, FrameError> encode_frame(const void* msg,
                                                                  const dovek_formats::protobuf::MessageTable& t);
template <class T>
[[nodiscard]] std::expected<std::string, FrameError> encode_frame(const T& msg) {
  return encode_frame(&msg, dovek_formats::protobuf::Message<T>::table());
}

// The next frame's body; nullopt when the stream ends cleanly before a frame. After TooLarge,
// Empty or Read the stream is no longer on a frame boundary.
[[nodiscard]] std::expected<std::optional<std::string>, FrameError> read_frame(ByteStream& in);

// The length that a 4-byte prefix announces, checked: Empty or TooLarge.
[[nodiscard]] std::expected<uint32_t, FrameError> body_length(const unsigned char prefix[4]);

// Decodes a body as envelope `T`; any decode failure is Invalid (`detail` gets its text).
template <class T>
[[nodiscard]] std::expected<T, FrameError> decode_body(std::string_view body, std::string* detail = nullptr) {
  auto r = dovek_formats::protobuf::decode<T>(body);
  if (!r) {
    if (detail) *detail = r.error().to_string();
    return std::unexpected(FrameError::Invalid);
  }
  return std::move(*r);
}

}  // namespace dovek_rpc
