#pragma once

// The lock that serialises changes to one project's automation file across processes: the file
// beside the store named like it with the extension "lock", held with an exclusive advisory lock
// for as long as the value lives. The lock file is never deleted.

#include <expected>
#include <filesystem>

#include "cron/error.h"
#include "fs/file.h"

namespace dovek_cron::store {

class StoreLock {
 public:
  // Waits as long as another holder keeps the lock.
  [[nodiscard]] static std::expected<StoreLock, CronError> acquire(const std::filesystem::path& store_path);

  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // Unlocks (a failure changes nothing for the owner) and closes.
  ~StoreLock();

 private:
  explicit StoreLock(dovek_fs::file::Fd file) : file_(std::move(file)) {}
  dovek_fs::file::Fd file_;
};

std::filesystem::path lock_path(const std::filesystem::path& store_path);

}  // namespace dovek_cron::store
