#include "fs/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <optional>
#include <thread>
#if defined(__linux__)
#include <linux/futex.h>
#endif

#include "fs/atomic.h"

namespace dovek_fs::lock {

namespace {

[[nodiscard]] std::expected<std::optional<file::Fd>, io::IoError> take(const std::filesystem::path& path, bool wait,
                                                                       bool owner_only = false) {
  if (owner_only) {
    if (auto ok = atomic::ensure_private_file(path); !ok) return std::unexpected(ok.error());
  }
  auto fd = owner_only ? file::open(path, O_RDWR | O_CREAT | O_NOFOLLOW, atomic::kPrivateFileMode)
                       : file::open(path, O_RDWR | O_CREAT, 0666);
  if (!fd) return std::unexpected(fd.error());
  // Created under a umask that took the owner's bits: set the mode outright.
  if (owner_only) {
    if (auto ok = atomic::ensure_private_file(path); !ok) return std::unexpected(ok.error());
  }
  auto locked = lock_fd(*fd, Kind::Exclusive, wait);
  if (!locked) return std::unexpected(locked.error());
  if (!*locked) return std::optional<file::Fd>();
  return std::optional<file::Fd>(std::move(*fd));
}

// Counts the releases of this process's polled locks; the word a waiting poller sleeps on.
std::atomic<uint32_t> release_count{0};
// Pollers asleep on it: a release with none wakes nobody and makes no system call.
std::atomic<uint32_t> sleeping{0};

}  // namespace

uint32_t releases() { return release_count.load(); }

void wait_for_release(uint32_t seen, std::chrono::nanoseconds most) {
#if defined(__linux__)
  sleeping.fetch_add(1);
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(most);
  timespec pause{.tv_sec = static_cast<time_t>(s.count()), .tv_nsec = static_cast<long>((most - s).count())};
  // Returns at once when a release came after `seen` was read; a wake-up, a signal or the
  // pause's end all end it alike, and the caller tries again.
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&release_count), FUTEX_WAIT_PRIVATE, seen, &pause, nullptr, 0);
  sleeping.fetch_sub(1);
#else
  (void)seen;
  std::this_thread::sleep_for(most);
#endif
}

void released() {
  release_count.fetch_add(1);
#if defined(__linux__)
  if (sleeping.load() > 0)
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&release_count), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                    nullptr, 0);
#endif
}

std::expected<bool, io::IoError> lock_fd(const file::Fd& fd, Kind kind, bool wait) {
  const int op = (kind == Kind::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd.get(), op) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    return std::unexpected(io::IoError::last_os_error());
  }
}

std::expected<void, io::IoError> unlock_fd(const file::Fd& fd) {
  if (::flock(fd.get(), LOCK_UN) != 0) return std::unexpected(io::IoError::last_os_error());
  return {};
}

std::expected<file::Fd, io::IoError> lock_exclusive(const std::filesystem::path& path) {
  auto r = take(path, /*wait=*/true);
  if (!r) return std::unexpected(r.error());
  return std::move(**r);
}

std::expected<file::Fd, io::IoError> lock_exclusive_private(const std::filesystem::path& path) {
  auto r = take(path, /*wait=*/true, /*owner_only=*/true);
  if (!r) return std::unexpected(r.error());
  return std::move(**r);
}

std::expected<std::optional<file::Fd>, io::IoError> try_lock_exclusive(const std::filesystem::path& path) {
  return take(path, /*wait=*/false);
}

}  // namespace dovek_fs::lock
