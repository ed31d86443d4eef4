/*
 * Makes and tunes Unix-domain stream sockets through direct system calls. listen, connect and
 * connect_now build the address first, so a bad path fails before a descriptor exists; the options
 * and peer checks work on a descriptor the caller already holds. connect and connect_now hand back
 * a file::Fd, while listen and duplicate return a bare int that the caller must close.
 */
#include "fs/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dovek_fs::unix_socket {

using io::ErrorKind;
using io::IoError;

namespace {

[[nodiscard]] std::expected<sockaddr_un, IoError> address_of(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // The kernel reads a file-system socket path up to its first NUL, so an embedded one would
  // silently name a shorter path.
  if (bytes.find('\0') != std::string::npos)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "socket path contains a NUL byte"));
  if (bytes.size() > MAX_PATH_BYTES)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "socket path is longer than 103 bytes"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size check above keeps the copy inside sun_path, and the zeroed address supplies the
  // terminating NUL: a 103-byte path fills indexes 0 to 102 and index 103 stays 0.
  std::memcpy(addr.sun_path, bytes.data(), bytes.size());
  return addr;
}

[[nodiscard]] std::expected<file::Fd, IoError> new_socket(int extra_flags) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return file::Fd(fd);
}

}  // namespace

std::expected<int, IoError> listen(const std::filesystem::path& path, unsigned mode, int backlog) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  auto fail = [fd]() -> std::expected<int, IoError> {
    // The error is taken before the close, which may overwrite errno.
    IoError e = IoError::last_os_error();
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  // Linux creates the socket file with the mode of the socket's own inode: set before the bind,
  // it is the file's mode from its first moment.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail();
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) return fail();
  if (::listen(fd, backlog) != 0) return fail();
  return fd;
}

std::expected<file::Fd, IoError> connect(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_socket(0);
  if (!fd) return fd;
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return fd;
}

std::expected<file::Fd, IoError> connect_now(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_socket(SOCK_NONBLOCK);
  if (!fd) return fd;
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  // Only the connect had to be non-blocking. F_SETFL replaces the whole set of status flags, so
  // they are read first and just this one is cleared.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::last_os_error());
  return fd;
}

std::expected<uint32_t, IoError> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(IoError::last_os_error());
  return cred.uid;
}

bool peer_gone_silent(int fd) {
  char byte;
  ssize_t n;
  do {
    // The peek leaves a waiting byte in place and returns 1, which counts as not gone. An open but
    // idle peer gives EAGAIN, also not gone; 0 is the end of the stream.
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

uint32_t own_uid() { return ::geteuid(); }

std::expected<int, IoError> duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(IoError::last_os_error());
  return copy;
}

std::expected<void, IoError> shutdown_write(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> set_timeouts(int fd, std::chrono::microseconds timeout) {
  // Negative values are refused too. A zero timeval would mean no limit at all to the kernel.
  if (timeout.count() <= 0) return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "zero timeout"));
  timeval tv{};
  // 1500000 microseconds become 1 second and 500000 microseconds; tv_usec must stay below one
  // million.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace dovek_fs::unix_socket
