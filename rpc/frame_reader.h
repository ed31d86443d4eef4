#pragma once

// Frames read from a descriptor awaited on the async runtime, through a buffer of the reader's
// own: small frames come out of one read, and a large body goes straight into its own buffer.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "rpc/frame.h"

namespace dovek_async {
class FdStream;
}  // namespace dovek_async

namespace dovek_rpc {

class FrameReader {
 public:
  explicit FrameReader(dovek_async::FdStream& in) : in_(in) {}

  // The next body; none at a clean end before a frame. A stream that fails, or ends inside a
  // frame, is Read; a bad prefix is Empty or TooLarge, checked before the body is allocated.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, FrameError>> next();
  // Whether bytes of a later frame are buffered already, so that `next` may not need to read.
  bool buffered() const { return pos_ < end_; }
  // Waits until a byte of the next frame is buffered (true) or the stream ends first (false); a
  // stream that fails is Read. A caller can time the rest of the frame from here.
  [[nodiscard]] dovek_async::Async<std::expected<bool, FrameError>> await_bytes();
  // Whether `next` can complete from the buffer alone: a whole frame, or a prefix it refuses.
  bool frame_buffered() const;

 private:
  // Up to `size` bytes; fewer only at the end of the stream.
  [[nodiscard]] dovek_async::Async<std::expected<size_t, FrameError>> fill(char* out, size_t size);

  dovek_async::FdStream& in_;
  char buf_[16384];
  size_t pos_ = 0, end_ = 0;
};

}  // namespace dovek_rpc
