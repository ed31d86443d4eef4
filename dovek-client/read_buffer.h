#pragma once

// The bytes read from a server's socket and not handed on yet: whole frames come out of the
// front, and what stays is the start of the next one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-client/transport.h"
#include "fs/io_error.h"
#include "rpc/frame.h"

namespace dovek_client::transport {

class ReadBuffer {
 public:
  struct Taken {
    // Every whole frame at the front, in order; none when there is none yet.
    std::optional<Bodies> bodies;
    // The frame after them has a bad length prefix: nothing more can be read.
    bool bad = false;
  };
  // The whole frames read so far, up to the first frame of which part has still to come or whose
  // prefix is bad.
  [[nodiscard]] Taken take();

  // The body of the last frame that `take` gave.
  std::string_view last_body() const { return {bytes_.data() + last_ + kPrefix, pos_ - last_ - kPrefix}; }

  // Nothing of a frame waits for the rest of its bytes.
  bool empty() const { return pos_ == bytes_.size(); }

  // The last read took less than it had room for: the socket held no more then.
  bool drained() const { return drained_; }

  // One read of what `fd` holds now; the rest of a large frame comes in one read.
  [[nodiscard]] std::expected<size_t, dovek_fs::io::IoError> read(int fd);

 private:
  static constexpr size_t kPrefix = Bodies::kPrefix;
  static constexpr size_t kChunk = 16384;

  // The body length that the prefix at `at` announces; none before its four bytes came.
  [[nodiscard]] std::expected<std::optional<uint32_t>, dovek_rpc::FrameError> announced(size_t at) const;

  std::string bytes_;
  size_t pos_ = 0;
  size_t last_ = 0;
  bool drained_ = false;
};

}  // namespace dovek_client::transport
