/*
 * Runs one self-update attempt under a lock file and records how it ended in version.json.
 * run_update finds the running executable, takes the lock, calls the install it was given, and
 * turns the result or the error into an UpdateOutcome, which persist_state writes while the lock
 * is still held. A run that ends before the install, for lack of an executable or of the lock,
 * leaves version.json as it was. read_state reads that record back without taking the lock, and
 * up_to_date_unless_newer compares the running version with the one a feed offers.
 */
#include "dovek-cli/base/update_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "config/paths.h"
#include "dovek-cli/base/cli.h"
#include "dovek-cli/base/exec_lines.h"
#include "formats/record.h"
#include "formats/semver.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "log/log.h"
#include "text/utf8.h"

namespace velmora::updater {

namespace {

// The shape of version.json on disk, written by persist_state and parsed by read_state.
struct VersionState {
  uint32_t schema_version = 1;
  int64_t last_checked_at = 0;
  int64_t updated_at = 0;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::string last_status;
  std::string message;
};

// These names are the JSON keys, so renaming one makes existing files unreadable. A file that
// lacks a required key does not parse, and read_state then gives none. An absent latest_version is
// written as null, not left out.
constexpr auto describe(dovek_formats::tag_t<VersionState>) {
  using namespace dovek_formats;
  using T = VersionState;
  return record<T>("UpdateState", req("schema_version", &T::schema_version),
                   req("last_checked_at", &T::last_checked_at), req("updated_at", &T::updated_at),
                   req("current_version", &T::current_version), opt("latest_version", &T::latest_version, kWriteNull),
                   req("last_status", &T::last_status), req("message", &T::message));
}

// The body of the lock file. acquire() never reads it back: it judges a lock by the file's
// existence and modification time.
struct LockRecord {
  int64_t pid = 0;
  int64_t acquired_at = 0;
};

constexpr auto describe(dovek_formats::tag_t<LockRecord>) {
  using namespace dovek_formats;
  return record<LockRecord>("UpdateLock", req("pid", &LockRecord::pid), req("acquired_at", &LockRecord::acquired_at));
}

// Two hours. A lock file of exactly this age still counts as held; only an older one is taken
// over.
constexpr int64_t kStaleLockSeconds = 7200;

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The held update lock; dropping it removes the lock file.
class UpdateLock {
 public:
  explicit UpdateLock(std::filesystem::path p) : path_(std::move(p)) {}
  // Empties the source's path explicitly, because a plain move leaves it unspecified and the
  // source's destructor could then remove a lock that now belongs to the new object.
  UpdateLock(UpdateLock&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  UpdateLock(const UpdateLock&) = delete;
  ~UpdateLock() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      dovek_log::warn("velmora::updater", "failed to remove update lock", {{"error", ec.message()}});
  }

  // None when another process holds a fresh lock.
  [[nodiscard]] static std::expected<std::optional<UpdateLock>, std::string> acquire(
      const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(dovek_fs::io::IoError::from_errno(ec.value()).message());
    // The first try may find a stale lock, or one that vanishes meanwhile, and clear the way for
    // the second. If the file exists again on the second try, another process took it, and the
    // answer is none.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // O_EXCL makes the open fail when the file exists, so the test for a lock and the claim to
      // it are one step.
      auto fd = dovek_fs::file::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd) {
        // Owns the file before the body is written, so a failed write removes it on return and
        // does not leave a lock without a holder. The descriptor may close afterwards, since the
        // lock is the file's existence.
        UpdateLock held(path);
        std::string body = dovek_formats::to_json(LockRecord{::getpid(), now_seconds()});
        if (auto ok = dovek_fs::file::write_all(fd->get(), body); !ok) return std::unexpected(ok.error().message());
        return std::optional<UpdateLock>(std::move(held));
      }
      if (fd.error().raw_os_error() != EEXIST) return std::unexpected(fd.error().message());
      if (attempt == 1) return std::nullopt;
      auto modified = std::filesystem::last_write_time(path, ec);
      if (ec) {
        // The holder released the lock between the open and this look at its time, so the creation
        // is tried again.
        if (ec == std::errc::no_such_file_or_directory) continue;
        return std::unexpected(dovek_fs::io::IoError::from_errno(ec.value()).message());
      }
      // Both times come from the file clock. A lock touched 90 minutes ago is 5400 seconds old and
      // gives none; at three hours, 10800 seconds, it is removed and the loop tries again. A
      // modification time in the future gives a negative age, which counts as fresh.
      auto age = std::filesystem::file_time_type::clock::now() - modified;
      if (age <= std::chrono::seconds(kStaleLockSeconds)) return std::nullopt;
      std::filesystem::remove(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(dovek_fs::io::IoError::from_errno(ec.value()).message());
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
};

// For endings that learned nothing of the feed: the latest version stays empty.
UpdateOutcome outcome(std::string message, UpdateStatus status) {
  return UpdateOutcome{kVersion, std::move(message), std::nullopt, status};
}

}  // namespace

// These spellings are stored as last_status in version.json, so changing one changes what readers
// of the file see. The return after the switch covers a value outside the enumerators.
std::string_view status_name(UpdateStatus s) {
  switch (s) {
    case UpdateStatus::UpToDate:
      return "up_to_date";
    case UpdateStatus::Installed:
      return "installed";
    case UpdateStatus::NoPermission:
      return "no_permission";
    case UpdateStatus::Unsupported:
      return "unsupported";
    case UpdateStatus::Failed:
      return "failed";
    case UpdateStatus::Busy:
      return "busy";
  }
  return "failed";
}

std::expected<UpdateOutcome, InstallError> platform_install(const UpdateRequest&, const Progress&) {
  return std::unexpected(InstallError{InstallError::Kind::Unsupported,
                                      "self-update is not supported on this platform; update Velmora through the "
                                      "package or archive it was installed from"});
}

std::optional<RecordedCheck> read_state(const std::filesystem::path& update_dir) {
  auto text = dovek_fs::file::read_regular_file(update_dir / "version.json");
  if (!text) return std::nullopt;
  auto state = dovek_formats::from_json<VersionState>(*text);
  if (!state) return std::nullopt;
  return RecordedCheck{.current_version = std::move(state->current_version),
                       .latest_version = std::move(state->latest_version),
                       .last_checked_at = state->last_checked_at,
                       .last_status = std::move(state->last_status)};
}

void persist_state(const std::filesystem::path& update_dir, const UpdateOutcome& o) {
  // A busy run never got the lock, so a write here could replace the record of the run that holds
  // it.
  if (o.status == UpdateStatus::Busy) return;
  auto fail = [](const std::string& e) {
    dovek_log::warn("velmora::updater", "failed to persist update state", {{"error", e}});
  };
  std::error_code ec;
  std::filesystem::create_directories(update_dir, ec);
  if (ec) return fail(ec.message());
  // Read once, so last_checked_at and updated_at are equal in each record.
  int64_t now = now_seconds();
  VersionState state{.schema_version = 1,
                     .last_checked_at = now,
                     .updated_at = now,
                     .current_version = o.current_version,
                     .latest_version = o.latest_version,
                     .last_status = std::string(status_name(o.status)),
                     .message = o.message};
  auto text = dovek_formats::try_to_json(state);
  if (!text) return fail(text.error().message);
  if (auto ok = dovek_fs::atomic::atomic_write(update_dir / "version.json", *text); !ok) fail(ok.error().message());
}

std::expected<std::optional<UpdateOutcome>, std::string> up_to_date_unless_newer(std::string_view current,
                                                                                 std::string_view feed_latest) {
  // A feed text such as "0.1.117\n" has to lose its line break before it is parsed and before it
  // goes into the outcome.
  std::string latest(dovek_text::trim_white_space(feed_latest));
  auto running = dovek_formats::SemVer::parse(current);
  if (!running) return std::unexpected("could not parse the running version " + std::string(current));
  auto offered = dovek_formats::SemVer::parse(latest);
  if (!offered) return std::unexpected("could not parse the release version " + latest);
  // Only a strictly newer offer gives none. Running 0.1.116 with 0.1.116 offered is up to date,
  // and so is running 0.2.0 with 0.1.116 offered; the outcome then still carries 0.1.116 as the
  // latest version.
  if (dovek_formats::older(*running, *offered)) return std::nullopt;
  return UpdateOutcome{std::string(current), "Velmora is up to date (" + std::string(current) + ")", latest,
                       UpdateStatus::UpToDate};
}

UpdateOutcome run_update(const dovek_config::paths::Paths& paths, const Progress& progress, const Install& install) {
  auto exe = current_executable();
  if (!exe) return outcome(exe.error().message, UpdateStatus::Failed);
  UpdateRequest request{kVersion, *exe, paths.update_dir(), kFeedUrl};
  // Held in a local until the function returns, so it covers both the install and the write of the
  // record.
  auto lock = UpdateLock::acquire(paths.update_lock_file());
  if (!lock) return outcome("could not acquire update lock: " + lock.error(), UpdateStatus::Failed);
  if (!lock->has_value()) return outcome("another update is already running", UpdateStatus::Busy);
  // `install` must hold a callable, as calling an empty std::function throws. `progress` is only
  // passed on, so it may be empty when the install does not call it.
  auto installed = install(request, progress);
  UpdateOutcome result;
  if (installed) {
    result = std::move(*installed);
  } else {
    const InstallError& e = installed.error();
    // Kind::Other becomes Failed, and the install's message is kept word for word.
    result = outcome(e.message, e.kind == InstallError::Kind::NoPermission  ? UpdateStatus::NoPermission
                                : e.kind == InstallError::Kind::Unsupported ? UpdateStatus::Unsupported
                                                                            : UpdateStatus::Failed);
  }
  persist_state(paths.update_dir(), result);
  return result;  // the lock is released after the state is written
}

}  // namespace velmora::updater
