/*
 * Hands bytes to a socket or pipe until it would have to wait, then reports how many went out.
 * kind_of picks the method once per descriptor and write follows it, so a short count is a normal
 * result and the caller keeps the rest.
 */
#include "fs/write_now.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace dovek_fs::write_now {

using io::IoError;

std::optional<Kind> kind_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (S_ISSOCK(st.st_mode)) return Kind::Socket;
  if (S_ISFIFO(st.st_mode)) return Kind::Pipe;
  return std::nullopt;
}

std::expected<size_t, IoError> write(int fd, Kind kind, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = 0;
    if (kind == Kind::Socket) {
      // The flags apply to this one call: the descriptor's own blocking mode stays unchanged, and
      // a closed peer gives EPIPE instead of SIGPIPE.
      n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(IoError::last_os_error());
      if (ready == 0 || (p.revents & POLLOUT) == 0) {
        if ((p.revents & (POLLERR | POLLHUP)) != 0) return std::unexpected(IoError::from_errno(EPIPE));
        break;
      }
      // With a PIPE_BUF of 4096, 10000 bytes go as 4096, 4096 and 1808, with a fresh poll before
      // each piece.
      n = ::write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, PIPE_BUF));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace dovek_fs::write_now
