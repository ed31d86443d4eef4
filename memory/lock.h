#pragma once

// Named cross-process memory locks. A lock is two files in root/memories/locks: a guard file
// that the holder keeps under an exclusive advisory lock (the system drops it when the holder
// dies) and a record naming the holder, created exclusively. Holding a MemoryLock is holding the
// lock; destroying it releases it. Not reentrant: a second acquisition of a name in the same
// process contends like any other.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/errors.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "memory/error.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::lock {

// The lock name of the state file.
inline constexpr std::string_view kStateLock = "state";
// A record this old, or older, was left by a holder that died.
inline constexpr int64_t kStaleAfterSeconds = 3600;

// The record file's content: compact JSON, keys in this order, no trailing newline.
struct LockRecord {
  uint32_t pid = 0;
  int64_t acquired_at = 0;  // Unix seconds
  std::string token;        // lowercase hyphenated version 4 UUID

  // An object with the three members (others skipped) or an array of the three values.
  [[nodiscard]] static std::expected<LockRecord, dovek_formats::ReadError> from_json(std::string_view text);
  std::string to_json() const;

  friend bool operator==(const LockRecord&, const LockRecord&) = default;
};

class MemoryLock {
 public:
  // Takes the lock `name` of the store's state root, waiting up to `wait_seconds` for the guard;
  // a fresh record of another holder contends at once.
  [[nodiscard]] static std::expected<MemoryLock, MemoryError> acquire(const store::MemoryStore& store,
                                                                      std::string_view name, uint32_t wait_seconds);

  MemoryLock(MemoryLock&& other) noexcept = default;
  MemoryLock& operator=(MemoryLock&& other) noexcept;
  MemoryLock(const MemoryLock&) = delete;
  MemoryLock& operator=(const MemoryLock&) = delete;
  ~MemoryLock();

  const std::filesystem::path& path() const { return path_; }
  const std::string& token() const { return token_; }

  // The guard beside `record_path` (its extension replaced by "guard"), open and locked.
  [[nodiscard]] static std::expected<dovek_fs::file::Fd, MemoryError> lock_guard(
      const std::filesystem::path& record_path, std::string_view name, uint32_t wait_seconds);
  // Creates the record exclusively, mode 0600, flushed to stable storage; gives its new token.
  [[nodiscard]] static std::expected<std::string, dovek_fs::io::IoError> write_record(
      const std::filesystem::path& record_path, int64_t acquired_at);
  // Whether an existing record is stale: undecodable, or an hour or more old at `now`.
  [[nodiscard]] static std::expected<bool, MemoryError> record_is_stale(const std::filesystem::path& record_path,
                                                                        int64_t now);

 private:
  MemoryLock(std::filesystem::path path, std::string token, dovek_fs::file::Fd guard)
      : path_(std::move(path)), token_(std::move(token)), guard_(std::move(guard)) {}
  void release() noexcept;

  std::filesystem::path path_;
  std::string token_;
  dovek_fs::file::Fd guard_;
};

}  // namespace dovek_memory::lock
