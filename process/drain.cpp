/*
 * Reads two descriptors in one poll loop on the calling thread, appending to a string for each.
 * The loop ends when both have reached their end, when the first string outgrows its limit, or on
 * an error or timeout; text gathered by then stays in the strings.
 */
#include "process/drain.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace dovek_process {

using dovek_fs::io::IoError;

std::expected<void, IoError> drain(const dovek_fs::file::Fd& out, const dovek_fs::file::Fd& err, std::string& out_text,
                                   std::string& err_text) {
  return drain(out, err, out_text, err_text, DrainLimits{});
}

std::expected<void, IoError> drain(const dovek_fs::file::Fd& out, const dovek_fs::file::Fd& err, std::string& out_text,
                                   std::string& err_text, DrainLimits limits) {
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    int wait_ms = -1;
    if (limits.until) {
      // Rounded up so that 0.4 ms left waits 1 ms rather than timing out early; a time already
      // past becomes 0, since a negative wait would make poll block without end.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.until - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::from_errno(ETIMEDOUT));
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto got = dovek_fs::file::read_some(fds[i].fd, buf, sizeof buf);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        // poll skips negative descriptors, so an ended stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else if (i == 0) {
        out_text.append(buf, *got);
        if (out_text.size() > limits.out) return {};
      } else if (err_text.size() < limits.err_kept) {
        // With 5 bytes kept and 3 held, a read of 100 adds 2; later reads still empty the pipe.
        err_text.append(buf, std::min(*got, limits.err_kept - err_text.size()));
      }
    }
  }
  return {};
}

}  // namespace dovek_process
