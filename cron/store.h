#pragma once

// Durable automations ("cron jobs"): the job record with the rules of its life, the versioned
// JSON file that keeps one project's jobs, the lock file that serialises changes to that file
// across processes, and the in-memory store of one session's jobs.
//
// A change to a project's file is always: StoreLock::acquire, CronStore::load, the change in
// memory, CronStore::save, release of the lock. Reading alone needs no lock.

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cron/error.h"
#include "cron/schedule.h"
#include "formats/codec_fwd.h"
#include "formats/time.h"
#include "fs/file.h"

namespace dovek_cron {

// Equal as paths (component by component), or resolving to the same canonical path; a path
// that cannot be resolved matches only itself.
bool same_cwd(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace dovek_cron

namespace dovek_cron::store {

using dovek_formats::Timestamp;
using schedule::CronSchedule;

// How a run ended: success, or the failure's message.
using RunResult = std::optional<std::string>;

inline constexpr uint64_t kMaxStoreFileBytes = 1'048'576;
inline constexpr size_t kMaxLastErrorChars = 500;

struct CronJob {
  std::string id;  // eight lowercase hexadecimal digits
  CronSchedule schedule;
  std::string prompt;  // as given, never blank
  std::filesystem::path cwd;
  bool enabled = true;
  bool recurring = false;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> last_fired_at;
  std::optional<Timestamp> last_started_at;
  std::optional<Timestamp> last_finished_at;
  std::optional<Timestamp> last_success_at;
  std::optional<Timestamp> last_skipped_at;
  std::optional<std::string> last_error;
  uint64_t run_count = 0;
  uint64_t skip_count = 0;

  // Enabled, no runs, a fresh id; EmptyPrompt when the prompt is blank.
  [[nodiscard]] static std::expected<CronJob, CronError> create(CronSchedule schedule, std::string prompt,
                                                                std::filesystem::path cwd, bool recurring,
                                                                std::optional<Timestamp> expires_at, Timestamp now);

  // Enabled, not expired at `now`, and the first fire time after the last firing (or the
  // creation) is at or before `now`: due once however many fire times were missed.
  bool is_due(const Timestamp& now, int32_t offset) const;
  // The next fire time, in UTC: an overdue one (at or before `t`) counts; none for a disabled
  // job, an expired one, or one whose next fire time falls at or after its expiry.
  std::optional<Timestamp> next_run_after(const Timestamp& t, int32_t offset) const;
  // The start of a run: a one-shot job disables itself.
  void mark_started(const Timestamp& now);
  // The end of a run; fire times that passed while it ran count as skipped.
  void mark_finished(const RunResult& result, const Timestamp& now, int32_t offset);
  // Stamped started and not finished since: a run is going on, or its runner ended without
  // recording it.
  bool started_unfinished() const { return last_started_at.has_value() && !last_finished_at.has_value(); }

  friend bool operator==(const CronJob&, const CronJob&) = default;
};

// Eight lowercase hexadecimal digits from a random version-4 UUID.
[[nodiscard]] std::expected<std::string, CronError> new_job_id();

// The position of the job `id`: InvalidJobId when `id` is not eight lowercase hexadecimal
// digits, JobNotFound when no job has it.
[[nodiscard]] std::expected<size_t, CronError> position_of_job(const std::vector<CronJob>& jobs, std::string_view id);

// One project's jobs as its file holds them. A plain value: every user loads its own copy.
class CronStore {
 public:
  // A missing file is an empty store (nothing is created); a link, a directory, a file over
  // 1 MiB or of another version is refused. Loading never writes.
  [[nodiscard]] static std::expected<CronStore, CronError> load(const std::filesystem::path& path);
  // Replaces the file atomically, creating its folders; on failure the old file stays. A text
  // over 1 MiB, which loading would refuse, is FileTooLarge and not written.
  [[nodiscard]] std::expected<void, CronError> save() const;

  [[nodiscard]] std::expected<std::string, CronError> add(CronSchedule schedule, std::string prompt,
                                                          std::filesystem::path cwd, bool recurring,
                                                          std::optional<Timestamp> expires_at, Timestamp now);
  [[nodiscard]] std::expected<CronJob, CronError> remove(std::string_view id);
  [[nodiscard]] std::expected<CronJob*, CronError> job_mut(std::string_view id);

  // Records a finished run under the file's lock and removes the run's lock file; a job removed
  // meanwhile is JobNotFound and the file stays as it was.
  [[nodiscard]] static std::expected<void, CronError> finish_job(const std::filesystem::path& path, std::string_view id,
                                                                 const RunResult& result, const Timestamp& now,
                                                                 int32_t offset);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<CronJob>& jobs() const { return jobs_; }
  std::vector<CronJob>& jobs() { return jobs_; }

 private:
  std::filesystem::path path_;
  std::vector<CronJob> jobs_;
};

// The lock that serialises changes to one project's automation file across processes: the file
// beside the store named like it with the extension "lock", held with an exclusive advisory lock
// for as long as the value lives. The lock file is never deleted.
class StoreLock {
 public:
  // Waits as long as another holder keeps the lock.
  [[nodiscard]] static std::expected<StoreLock, CronError> acquire(const std::filesystem::path& store_path);
  // The same until `stop` is requested: none then. A holder in another process is polled.
  [[nodiscard]] static std::expected<std::optional<StoreLock>, CronError> acquire_until(
      const std::filesystem::path& store_path, std::stop_token stop);
  // The same without waiting: none while another holder keeps the lock.
  [[nodiscard]] static std::expected<std::optional<StoreLock>, CronError> try_acquire(
      const std::filesystem::path& store_path);

  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&&) = delete;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  // Unlocks (a failure changes nothing for the owner) and closes.
  ~StoreLock();

 private:
  explicit StoreLock(dovek_fs::file::Fd file) : file_(std::move(file)) {}
  [[nodiscard]] static std::expected<std::optional<StoreLock>, CronError> take(const std::filesystem::path& store_path,
                                                                               bool wait);
  dovek_fs::file::Fd file_;
};

std::filesystem::path lock_path(const std::filesystem::path& store_path);

// The sign that a project job's run is still going on: an exclusive advisory lock on a file beside
// the store, named like it with the job's id before the extension "lock", taken when the run is
// claimed and held until it ends. The system lets go of it when its process dies, so a claim
// whose runner is gone is told from a live one. Taken, and its file created or removed, only
// under the store's lock.
class RunLock {
 public:
  // Without waiting: none while another handle holds it. InvalidJobId for an id that no
  // operation could reach.
  [[nodiscard]] static std::expected<std::optional<RunLock>, CronError> try_acquire(
      const std::filesystem::path& store_path, std::string_view id);
  // Whether another handle holds it at this moment. A look that takes no store lock: only a look
  // under it decides, and a failure to look counts as not held.
  static bool held_elsewhere(const std::filesystem::path& store_path, std::string_view id);

  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

 private:
  explicit RunLock(dovek_fs::file::Fd file) : file_(std::move(file)) {}
  dovek_fs::file::Fd file_;
};

// "<store name>.<id>.lock" beside the store; InvalidJobId for an id that no operation could reach.
[[nodiscard]] std::expected<std::filesystem::path, CronError> run_lock_path(const std::filesystem::path& store_path,
                                                                            std::string_view id);

// A session's own jobs, kept in memory only, behind one mutex. A thread that leaves a held lock
// by an exception poisons the store: every later operation fails with LockPoisoned.
class SessionCronStore {
 public:
  class Guard;

  [[nodiscard]] std::expected<CronJob, CronError> add(CronSchedule schedule, std::string prompt,
                                                      std::filesystem::path cwd, bool recurring,
                                                      std::optional<Timestamp> expires_at, Timestamp now);
  [[nodiscard]] std::expected<std::vector<CronJob>, CronError> jobs() const;
  [[nodiscard]] std::expected<CronJob, CronError> remove(std::string_view id);
  [[nodiscard]] std::expected<CronJob, CronError> set_enabled(std::string_view id, bool enabled, Timestamp now);
  [[nodiscard]] std::expected<void, CronError> finish_job(std::string_view id, const RunResult& result,
                                                          const Timestamp& now, int32_t offset);
  // Moves every job of `other` behind this store's own, ids unchanged. The two locks are taken
  // one after the other, `other`'s first, never both at once; when this store turns out to be
  // poisoned, the jobs go back to `other`.
  [[nodiscard]] std::expected<void, CronError> adopt(SessionCronStore& other);
  // The job list under the lock until the guard is dropped; drop it before any other call on
  // this store.
  [[nodiscard]] std::expected<Guard, CronError> lock_jobs();

 private:
  [[nodiscard]] std::expected<Guard, CronError> lock() const;

  mutable std::mutex mu_;
  bool poisoned_ = false;  // under mu_
  std::vector<CronJob> jobs_;
};

class SessionCronStore::Guard {
 public:
  Guard(Guard&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    // Left by an exception thrown while the lock was held: what it changed may be half done.
    if (store_ && std::uncaught_exceptions() > unwinding_) store_->poisoned_ = true;
  }
  std::vector<CronJob>& jobs() const { return store_->jobs_; }

 private:
  friend class SessionCronStore;
  Guard(const SessionCronStore* store, std::unique_lock<std::mutex> lock)
      : store_(const_cast<SessionCronStore*>(store)), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
  SessionCronStore* store_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_;
};

}  // namespace dovek_cron::store

DOVEK_DECLARE_CODEC(dovek_cron::store::CronJob);
