#pragma once

// A buffered reader that keeps its own position (positioned reads), so that one open file can be
// read from any offset, line by line with a bound on each line, or in exact runs of bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "fs/io_error.h"

namespace dovek_fs::buffered {

class BufferedReader {
 public:
  static constexpr size_t kBufferBytes = 8192;

  // Reads `fd` (which stays its caller's) from `offset`, never at or past `limit`.
  explicit BufferedReader(int fd, uint64_t offset = 0, uint64_t limit = std::numeric_limits<uint64_t>::max())
      : fd_(fd), pos_(offset), limit_(limit) {}

  // Replaces `line` with the bytes up to and including the next line feed, but at most
  // `max_bytes` of them; gives their count, 0 at the end.
  [[nodiscard]] std::expected<size_t, io::IoError> read_line(std::string& line,
                                                             size_t max_bytes = std::numeric_limits<size_t>::max());
  // Exactly `n` bytes; fewer before the end fail with "failed to fill whole buffer".
  [[nodiscard]] std::expected<void, io::IoError> read_exact(char* out, size_t n);
  // Moves to `offset`; the buffer is dropped.
  void seek(uint64_t offset);
  uint64_t position() const { return pos_; }

 private:
  [[nodiscard]] std::expected<bool, io::IoError> fill();

  int fd_;
  uint64_t pos_;  // of the next byte handed out
  uint64_t limit_;
  char buf_[kBufferBytes];
  size_t start_ = 0, end_ = 0;
};

}  // namespace dovek_fs::buffered
