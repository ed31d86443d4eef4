/*
 * Gathers a descriptor's input in steps of at most 64 KiB, so that memory grows with what arrives
 * and not with the limit.
 */
#include "fs/bounded_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dovek_fs::bounded_read {

std::expected<std::string, io::IoError> read_up_to(int fd, size_t max_bytes) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < max_bytes) {
    size_t want = std::min(kChunk, max_bytes - out.size());
    size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      // Drops the space added for this read; otherwise a retry would leave zero bytes in the
      // result.
      out.resize(old);
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::last_os_error());
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

}  // namespace dovek_fs::bounded_read
