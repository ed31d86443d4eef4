/*
 * Takes and releases a named lock through a guard file and a record file. acquire makes the
 * folders, locks the guard, then creates the record; a record already there is judged by
 * record_is_stale and either replaced or reported as contention. The guard keeps two acquires of
 * one name from interleaving in those steps. A killed holder leaves its record behind, which goes
 * on blocking others until it is stale.
 */
#include "memory/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/lock.h"
#include "memory/files.h"
#include "memory/store.h"

namespace dovek_memory::lock {

constexpr auto describe(dovek_formats::tag_t<LockRecord>) {
  using namespace dovek_formats;
  return record<LockRecord>("LockRecord", req("pid", &LockRecord::pid), req("acquired_at", &LockRecord::acquired_at),
                            req("token", &LockRecord::token));
}

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Records are a few dozen bytes; this only bounds a file someone else put there.
constexpr uint64_t kRecordReadLimit = 1048576;

[[nodiscard]] std::expected<std::string, IoError> read_record_text(const std::filesystem::path& path) {
  auto bytes = dovek_fs::file::read_regular_file(path, {.max_bytes = kRecordReadLimit, .follow_links = false});
  if (!bytes) return bytes;
  if (auto why = files::utf8_error_text(*bytes)) return std::unexpected(IoError::custom(ErrorKind::InvalidData, *why));
  return bytes;
}

// Keeps the age defined for whatever timestamp a record holds. With b = INT64_MIN and a positive a
// the true difference does not fit, so the result is INT64_MAX, a very old record; plain
// subtraction would be undefined behaviour.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::expected<LockRecord, dovek_formats::ReadError> LockRecord::from_json(std::string_view text) {
  return dovek_formats::from_json<LockRecord>(text);
}

std::string LockRecord::to_json() const { return dovek_formats::to_json(*this); }

std::expected<MemoryLock, MemoryError> MemoryLock::acquire(const store::MemoryStore& store, std::string_view name,
                                                           uint32_t wait_seconds) {
  const auto& paths = store.paths();
  // Parents come before children. This runs before the name is checked, so a refused name leaves
  // the locks folder behind but no lock file.
  for (const auto& dir : {paths.root(), paths.memories_dir(), paths.memories_dir() / "locks"}) {
    if (auto ok = dovek_fs::atomic::ensure_private_dir(dir); !ok) return std::unexpected(MemoryError(ok.error()));
  }
  auto record_path = paths.memory_lock_file(name);
  if (!record_path) return std::unexpected(MemoryError::config_path_error(record_path.error()));
  auto guard = lock_guard(*record_path, name, wait_seconds);
  if (!guard) return std::unexpected(guard.error());
  // Read after the wait for the guard, so that the time spent waiting counts towards the old
  // record's age.
  int64_t now = unix_now();
  auto token = write_record(*record_path, now);
  if (token) return MemoryLock(std::move(*record_path), std::move(*token), std::move(*guard));
  if (token.error().kind() != ErrorKind::AlreadyExists) return std::unexpected(MemoryError(token.error()));
  auto stale = record_is_stale(*record_path, now);
  if (!stale) return std::unexpected(stale.error());
  if (!*stale) return std::unexpected(MemoryError::LockContended{std::string(name)});
  // The guard is still held, so no other acquire of this name can put a fresh record here between
  // the judgement and the removal.
  if (auto removed = dovek_fs::file::remove_file(*record_path); !removed) {
    return std::unexpected(MemoryError(removed.error()));
  }
  token = write_record(*record_path, now);
  if (!token) return std::unexpected(MemoryError(token.error()));
  return MemoryLock(std::move(*record_path), std::move(*token), std::move(*guard));
}

// The lock held so far is released before its path and token are overwritten, because release
// needs both. Without the self check a self-move would give up the lock.
MemoryLock& MemoryLock::operator=(MemoryLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    token_ = std::move(other.token_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

MemoryLock::~MemoryLock() { release(); }

// Without a guard there is nothing to release. The record is removed while the guard is still
// locked; the other way round, the next holder could find our fresh record and contend. The guard
// file stays: deleting it would let one process lock the old file while another locks a new one.
void MemoryLock::release() noexcept {
  if (!guard_) return;
  // Only our own record goes: one that replaced ours after it was judged stale stays.
  if (auto text = read_record_text(path_)) {
    auto record = LockRecord::from_json(*text);
    if (record && record->token == token_) (void)dovek_fs::file::remove_file(path_);
  }
  (void)dovek_fs::lock::unlock_fd(guard_);
  (void)guard_.close();
}

std::expected<dovek_fs::file::Fd, MemoryError> MemoryLock::lock_guard(const std::filesystem::path& record_path,
                                                                      std::string_view name, uint32_t wait_seconds) {
  auto guard_path = record_path;
  guard_path.replace_extension("guard");
  if (auto ok = dovek_fs::atomic::ensure_private_file(guard_path); !ok) return std::unexpected(MemoryError(ok.error()));
  auto fd = dovek_fs::file::open(guard_path, O_RDWR | O_CREAT | O_NOFOLLOW, dovek_fs::atomic::kPrivateFileMode);
  if (!fd) return std::unexpected(MemoryError(fd.error()));
  if (auto ok = dovek_fs::atomic::ensure_private_file(guard_path); !ok) return std::unexpected(MemoryError(ok.error()));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  for (;;) {
    auto locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
    if (!locked) return std::unexpected(MemoryError(locked.error()));
    if (*locked) return std::move(*fd);
    // Checked after the attempt, so a wait of 0 still tries once. The steady clock keeps changes
    // of the system time out of the wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(MemoryError::LockContended{std::string(name)});
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::expected<std::string, IoError> MemoryLock::write_record(const std::filesystem::path& record_path,
                                                             int64_t acquired_at) {
  auto uuid = dovek_formats::Uuid::v4();
  if (!uuid) return std::unexpected(IoError::custom(ErrorKind::Other, uuid.error().message));
  LockRecord record{.pid = static_cast<uint32_t>(::getpid()), .acquired_at = acquired_at, .token = uuid->to_string()};
  std::string text = record.to_json();
  // O_EXCL makes an existing record, even a symbolic link, fail with AlreadyExists, the one error
  // after which acquire looks at staleness. That failure returns before the cleanup below, so
  // another holder's record is not removed here.
  auto fd =
      dovek_fs::file::open(record_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, dovek_fs::atomic::kPrivateFileMode);
  if (!fd) return std::unexpected(fd.error());
  auto written = dovek_fs::file::write_all(fd->get(), text);
  if (written) written = dovek_fs::file::full_sync(fd->get());
  if (written) written = fd->close();
  if (!written) {
    (void)fd->close();
    (void)dovek_fs::file::remove_file(record_path);
    return std::unexpected(written.error());
  }
  return std::move(record.token);
}

std::expected<bool, MemoryError> MemoryLock::record_is_stale(const std::filesystem::path& record_path, int64_t now) {
  auto st = dovek_fs::file::symlink_status(record_path);
  if (!st) return std::unexpected(MemoryError(st.error()));
  // The status is that of the path itself, so a symbolic link is refused rather than followed.
  if (!S_ISREG(st->st_mode)) return std::unexpected(MemoryError::unsafe_path_error(record_path));
  // No lock record comes near the bound: a file past it does not parse as one, so it is stale
  // like any other unreadable record instead of holding the lock for ever.
  if (static_cast<uint64_t>(st->st_size) > kRecordReadLimit) return true;
  auto text = read_record_text(record_path);
  // A failed read, invalid UTF-8 included, is an error and leaves the record in place; readable
  // text that is no record counts as stale below.
  if (!text) return std::unexpected(MemoryError(text.error()));
  auto record = LockRecord::from_json(*text);
  if (!record) return true;
  // An age of exactly 3600 seconds is stale. A record dated 7200 seconds ahead of the clock has
  // the age -7200 and counts as fresh.
  return saturating_sub(now, record->acquired_at) >= kStaleAfterSeconds;
}

}  // namespace dovek_memory::lock
