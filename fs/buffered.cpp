/*
 * Hands out lines and exact runs from one buffer that is refilled by positioned reads. Both
 * readers refill only when start_ equals end_ and advance start_ and pos_ by the same amount. fill
 * reads at pos_, so calling it with bytes still unread would drop them and fetch them again.
 */
#include "fs/buffered.h"

#include <algorithm>
#include <cstring>

#include "fs/file.h"

namespace dovek_fs::buffered {

using io::ErrorKind;
using io::IoError;

std::expected<bool, IoError> BufferedReader::fill() {
  start_ = end_ = 0;
  if (pos_ >= limit_) return false;
  size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf_, limit_ - pos_));
  auto n = file::read_at(fd_, pos_, buf_, want);
  if (!n) return std::unexpected(n.error());
  end_ = *n;
  return *n > 0;
}

std::expected<size_t, IoError> BufferedReader::read_line(std::string& line, size_t max_bytes) {
  line.clear();
  while (line.size() < max_bytes) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    const char* from = buf_ + start_;
    size_t avail = std::min(end_ - start_, max_bytes - line.size());
    const void* nl = std::memchr(from, '\n', avail);
    // The line feed is part of the line: in "one\n" it is found at index 3, so 4 bytes are taken.
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : avail;
    line.append(from, take);
    start_ += take;
    pos_ += take;
    if (nl) break;
  }
  return line.size();
}

std::expected<void, IoError> BufferedReader::read_exact(char* out, size_t n) {
  while (n > 0) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      // Bytes copied before the end was met stay in `out`, and the position stays after them.
      if (!*more) return std::unexpected(IoError::custom(ErrorKind::Other, "failed to fill whole buffer"));
    }
    size_t take = std::min(end_ - start_, n);
    std::memcpy(out, buf_ + start_, take);
    out += take;
    n -= take;
    start_ += take;
    pos_ += take;
  }
  return {};
}

void BufferedReader::seek(uint64_t offset) {
  pos_ = offset;
  start_ = end_ = 0;
}

}  // namespace dovek_fs::buffered
