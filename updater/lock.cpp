#include "updater/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "formats/record.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "log/log.h"

namespace dovek_updater::lock {

namespace {

using dovek_fs::io::IoError;

struct LockRecord {
  uint32_t pid = 0;
  uint64_t acquired_at = 0;
};

constexpr auto describe(dovek_formats::tag_t<LockRecord>) {
  using namespace dovek_formats;
  return record<LockRecord>("UpdateLock", req("pid", &LockRecord::pid), req("acquired_at", &LockRecord::acquired_at));
}

uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// Creates the lock file new, writes the holder and flushes it to the disk. EEXIST means held.
[[nodiscard]] std::expected<void, IoError> create_lock(const std::filesystem::path& path) {
  auto fd = dovek_fs::file::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (!fd) return std::unexpected(fd.error());
  std::string body = dovek_formats::to_json_pretty(LockRecord{static_cast<uint32_t>(::getpid()), now_seconds()});
  auto written = dovek_fs::file::write_all(fd->get(), body);
  if (written) written = dovek_fs::file::full_sync(fd->get());
  if (!written) {
    // A half-written lock would block every later run for two hours.
    (void)dovek_fs::file::remove_file(path);
    return std::unexpected(written.error());
  }
  return {};
}

bool exists_error(const IoError& e) { return e.raw_os_error() == EEXIST; }

// The lock file's age decides; an unreadable modification time counts as stale.
bool file_is_stale(const std::filesystem::path& path) {
  auto st = dovek_fs::file::symlink_status(path);
  if (!st) return true;
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec)));
  return is_stale(modified, std::chrono::system_clock::now());
}

}  // namespace

bool is_stale(std::chrono::system_clock::time_point modified, std::chrono::system_clock::time_point now) {
  if (modified >= now) return false;
  return now - modified > STALE_LOCK_AGE;
}

UpdateLock::UpdateLock(UpdateLock&& o) noexcept : path_(std::exchange(o.path_, {})) {}

UpdateLock::~UpdateLock() {
  if (path_.empty()) return;
  auto removed = dovek_fs::file::remove_file(path_);
  if (!removed && removed.error().raw_os_error() != ENOENT)
    dovek_log::warn("dovek_updater", "failed to remove update lock",
                    {{"error", removed.error().message()}, {"path", path_.string()}});
}

std::expected<std::optional<UpdateLock>, IoError> UpdateLock::acquire(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  auto created = create_lock(path);
  if (created) return std::optional<UpdateLock>(UpdateLock(path));
  if (!exists_error(created.error())) return std::unexpected(created.error());
  // Held: a fresh lock is answered at once. Only a stale one may be taken over, and only by one
  // run at a time, which looks again once it has the side lock (another run may have just taken
  // it over).
  if (!file_is_stale(path)) return std::optional<UpdateLock>();
  auto side = path;
  side += ".takeover";
  auto guard = dovek_fs::lock::lock_exclusive(side);
  if (!guard) return std::unexpected(guard.error());
  if (!file_is_stale(path)) return std::optional<UpdateLock>();
  (void)dovek_fs::file::remove_file(path);
  created = create_lock(path);
  if (created) return std::optional<UpdateLock>(UpdateLock(path));
  if (exists_error(created.error())) return std::optional<UpdateLock>();
  return std::unexpected(created.error());
}

}  // namespace dovek_updater::lock
