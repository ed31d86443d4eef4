#pragma once

// Exclusive advisory whole-file locks (flock) on a lock file that is created when missing and
// never truncated. The lock lives as long as the returned descriptor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_fs::lock {

enum class Kind { Shared, Exclusive };

// Takes a flock of `kind` on an open descriptor, retrying when interrupted. With `wait` it waits
// as long as needed; without, false when another handle holds a conflicting lock.
[[nodiscard]] std::expected<bool, io::IoError> lock_fd(const file::Fd& fd, Kind kind, bool wait);
// Releases the descriptor's flock (closing the descriptor releases it too).
[[nodiscard]] std::expected<void, io::IoError> unlock_fd(const file::Fd& fd);

// Opens `path` read-write (created with mode 0666 less the umask) and waits for an exclusive
// flock on it.
[[nodiscard]] std::expected<file::Fd, io::IoError> lock_exclusive(const std::filesystem::path& path);

// The same on a private lock file: created 0600 whatever the umask, an existing one set to
// 0600, and a symbolic link or anything but a regular file refused (ensure_private_file).
[[nodiscard]] std::expected<file::Fd, io::IoError> lock_exclusive_private(const std::filesystem::path& path);

// The same without waiting: none when another handle holds the lock.
[[nodiscard]] std::expected<std::optional<file::Fd>, io::IoError> try_lock_exclusive(const std::filesystem::path& path);

// Polling a lock that another handle holds, without sleeping out a whole pause while the holder
// is a thread of this process: a poller reads `releases()` before its try and, after a failed
// one, waits with `wait_for_release` for at most its pause; a holder that lets go of its lock
// and then calls `released()` ends those waits at once. A holder in another process is still
// polled at the pause.
[[nodiscard]] uint32_t releases();
void wait_for_release(uint32_t seen, std::chrono::nanoseconds most);
void released();

}  // namespace dovek_fs::lock
