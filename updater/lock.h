#pragma once

// update.lock: one update run at a time across processes. The file's existence and its age are
// the lock; its content only tells a person who holds it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>

#include "fs/io_error.h"

namespace dovek_updater::lock {

// A lock older than this was left by a run that died, and is taken over.
inline constexpr std::chrono::seconds STALE_LOCK_AGE{7200};

class UpdateLock {
 public:
  UpdateLock(UpdateLock&& o) noexcept;
  UpdateLock& operator=(UpdateLock&&) = delete;
  UpdateLock(const UpdateLock&) = delete;
  // Removes the lock file; a failure other than a missing file is logged.
  ~UpdateLock();

  // The lock; none when another run holds a fresh one; the I/O error when the lock cannot be
  // made. A stale lock is taken over under an advisory lock on a file beside it, so that two
  // runs finding it stale together never both end up holding it.
  [[nodiscard]] static std::expected<std::optional<UpdateLock>, dovek_fs::io::IoError> acquire(
      const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit UpdateLock(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Whether a lock file last modified at `modified` is stale at `now`: older than STALE_LOCK_AGE,
// a time in the future counting as age 0.
bool is_stale(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now);

}  // namespace dovek_updater::lock
