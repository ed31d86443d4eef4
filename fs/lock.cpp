#include "fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>

namespace dovek_fs::lock {

namespace {

std::expected<std::optional<file::Fd>, io::IoError> take(const std::filesystem::path& path, bool wait) {
  auto fd = file::open(path, O_RDWR | O_CREAT, 0666);
  if (!fd) return std::unexpected(fd.error());
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return std::optional<file::Fd>(std::move(*fd));
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return std::optional<file::Fd>();
    return std::unexpected(io::IoError::last_os_error());
  }
}

}  // namespace

std::expected<file::Fd, io::IoError> lock_exclusive(const std::filesystem::path& path) {
  auto r = take(path, true);
  if (!r) return std::unexpected(r.error());
  return std::move(**r);
}

std::expected<std::optional<file::Fd>, io::IoError> try_lock_exclusive(const std::filesystem::path& path) {
  return take(path, false);
}

}  // namespace dovek_fs::lock
