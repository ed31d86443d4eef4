#include "fs/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/path.h"

namespace dovek_fs::file {

using io::ErrorKind;
using io::IoError;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> Fd::close() {
  int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is gone on Linux; retrying could close someone else's.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<Fd, IoError> open_read(const std::filesystem::path& path, OpenOptions options) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return Fd(fd);
}

std::expected<struct stat, IoError> status(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

std::expected<Fd, IoError> open_regular(const std::filesystem::path& path, OpenOptions options) {
  auto fd = open_read(path, options);
  if (!fd) return fd;
  auto st = status(*fd);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st->st_mode)) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "not a regular file: " + path::path_to_text(path)));
  }
  return fd;
}

std::expected<std::string, IoError> read_at_most(const Fd& fd, uint64_t max_bytes) {
  std::string bytes;
  char buf[65536];
  while (bytes.size() < max_bytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, max_bytes - bytes.size()));
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, ReadOptions options) {
  auto fd = open_regular(path, OpenOptions{options.follow_links});
  if (!fd) return std::unexpected(fd.error());
  const bool bounded = options.max_bytes < std::numeric_limits<uint64_t>::max();
  // One byte past the limit tells a file at the limit from a larger one.
  auto bytes = read_at_most(*fd, bounded ? options.max_bytes + 1 : options.max_bytes);
  if (!bytes) return bytes;
  if (bounded && bytes->size() > options.max_bytes) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidData, "file is larger than " + std::to_string(options.max_bytes) + " bytes"));
  }
  return bytes;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes, size_t* written) {
  size_t done = 0;
  auto finish = [&] {
    if (written != nullptr) *written = done;
  };
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError err = IoError::last_os_error();
      finish();
      return std::unexpected(std::move(err));
    }
    if (n == 0) {
      finish();
      return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  finish();
  return {};
}

std::expected<size_t, io::IoError> read_some(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(io::IoError::last_os_error());
  }
}

}  // namespace dovek_fs::file
