/*
 * Keeps scheduled jobs in two places: a versioned JSON file per project, shared between processes,
 * and an in-memory list per session. Both hold the same job records and find, run and finish them
 * by the same rules, so a change to those rules reaches both. A change to the file runs under the
 * store lock: load a copy, alter it, save it whole, unlock. A separate lock file per job shows
 * that a run is in progress, and finishing a run updates the record before that file goes.
 * Failures travel back as returned errors, and a failed load or save leaves the file on disk as it
 * was.
 */
#include "cron/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_cron {

bool same_cwd(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The plain comparison goes first because it needs no file system and also settles a directory
  // that no longer exists. Only differing paths are resolved: if /work/link points to /work/app,
  // the two match through their real paths.
  if (dovek_fs::path::same_components(a, b)) return true;
  auto ra = dovek_fs::file::real_path(a);
  auto rb = dovek_fs::file::real_path(b);
  return ra && rb && *ra == *rb;
}

}  // namespace dovek_cron

namespace dovek_cron::store {

using dovek_fs::io::IoError;

namespace {

// Instants compared as instants, whatever offset each was written with.
bool at_or_before(const Timestamp& a, const Timestamp& b) {
  // Nanoseconds decide only within the same second: (10 s, 5 ns) is at or before (10 s, 7 ns),
  // while (11 s, 0 ns) is not. Equal instants count as true, which makes expiry and due checks
  // inclusive.
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanos <= b.nanos);
}
bool before(const Timestamp& a, const Timestamp& b) { return !at_or_before(b, a); }

// A schedule is kept in the file as its normalized expression and parsed again on reading.
struct ScheduleText {
  static void write(dovek_formats::Writer& w, const CronSchedule& s) { w.string(s.expression()); }
  // Text that no longer parses makes the whole load fail, not just this job. The error branch
  // relies on in.fail not returning, since the next line dereferences the parsed value.
  static void read(dovek_formats::In in, CronSchedule& out) {
    auto parsed = CronSchedule::from_str(in.get_str());
    if (!parsed) in.fail(parsed.error().message());
    out = std::move(*parsed);
  }
};

// The outermost object of the file. The version starts at 0, which loading refuses, so the writer
// has to set it explicitly.
struct CronStoreFile {
  uint32_t version = 0;
  std::vector<CronJob> jobs;
};

// Saving writes this number and loading accepts no other, so raising it makes every file already
// written unreadable unless loading learns the older layout too.
constexpr uint32_t kVersion = 1;

}  // namespace

// The quoted names are the keys in the file, so renaming one cuts off the values already stored
// under it. The schedule goes through ScheduleText, as its expression rather than its parsed form.
constexpr auto describe(dovek_formats::tag_t<CronJob>) {
  using namespace dovek_formats;
  using J = CronJob;
  return record<J>("CronJob", req("id", &J::id), req<ScheduleText>("schedule", &J::schedule), req("prompt", &J::prompt),
                   req("cwd", &J::cwd), req("enabled", &J::enabled), req("recurring", &J::recurring),
                   req("created_at", &J::created_at), req("updated_at", &J::updated_at),
                   opt("expires_at", &J::expires_at, kWriteNull), opt("last_fired_at", &J::last_fired_at, kWriteNull),
                   opt("last_started_at", &J::last_started_at, kWriteNull),
                   opt("last_finished_at", &J::last_finished_at, kWriteNull),
                   opt("last_success_at", &J::last_success_at, kWriteNull),
                   opt("last_skipped_at", &J::last_skipped_at, kWriteNull),
                   opt("last_error", &J::last_error, kWriteNull), def("run_count", &J::run_count),
                   def("skip_count", &J::skip_count));
}

namespace {
constexpr auto describe(dovek_formats::tag_t<CronStoreFile>) {
  using namespace dovek_formats;
  return record<CronStoreFile>("CronStoreFile", req("version", &CronStoreFile::version),
                               req("jobs", &CronStoreFile::jobs));
}
}  // namespace

}  // namespace dovek_cron::store

DOVEK_DEFINE_RECORD_CODEC(dovek_cron::store::CronJob);

namespace dovek_cron::store {

// Uniqueness is not checked here, as this function sees no job list. Both add methods compare the
// result with their own jobs and ask again on a clash.
std::expected<std::string, CronError> new_job_id() {
  auto uuid = dovek_formats::Uuid::v4();
  if (!uuid) return std::unexpected(CronError(IoError::custom(dovek_fs::io::ErrorKind::Other, uuid.error().message)));
  // The hyphenated form begins with eight digits: 32 random bits.
  return uuid->to_string().substr(0, 8);
}

namespace {

// Eight lowercase hexadecimal digits that may name a file.
[[nodiscard]] std::expected<void, CronError> check_job_id(std::string_view id) {
  const auto invalid = [&] { return std::unexpected(CronError::invalid_job_id(std::string(id))); };
  if (!dovek_fs::path::validate_path_component(id, "cron_job_id")) return invalid();
  if (id.size() != 8) return invalid();
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return invalid();
  return {};
}

}  // namespace

// A malformed id is told apart from an unknown one before the list is searched.
// CronStore::finish_job depends on the difference: only an unknown job leads it to remove the
// run's lock file.
std::expected<size_t, CronError> position_of_job(const std::vector<CronJob>& jobs, std::string_view id) {
  if (auto checked = check_job_id(id); !checked) return std::unexpected(std::move(checked.error()));
  for (size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].id == id) return i;
  return std::unexpected(CronError::job_not_found(std::string(id)));
}

// ---------------------------------------------------------------------------------------------
// The job's life

std::expected<CronJob, CronError> CronJob::create(CronSchedule schedule, std::string prompt, std::filesystem::path cwd,
                                                  bool recurring, std::optional<Timestamp> expires_at, Timestamp now) {
  // Trimming serves only this test; the prompt is stored with its surrounding white space. A blank
  // one is refused before an id is drawn.
  if (dovek_text::trim_white_space(prompt).empty()) return std::unexpected(CronError::empty_prompt());
  auto id = new_job_id();
  if (!id) return std::unexpected(std::move(id.error()));
  CronJob job;
  job.id = std::move(*id);
  job.schedule = std::move(schedule);
  job.prompt = std::move(prompt);
  job.cwd = std::move(cwd);
  job.enabled = true;
  job.recurring = recurring;
  job.created_at = now;
  job.updated_at = now;
  job.expires_at = expires_at;
  return job;
}

// Only the first fire time after the last firing matters. For an hourly job last fired at 09:00
// and checked at 12:30, that is 10:00, so the job is due. Once mark_started has stamped 12:30, the
// next one is 13:00, and the missed hours cause no further runs.
bool CronJob::is_due(const Timestamp& now, int32_t offset) const {
  if (!enabled) return false;
  // Expiry is inclusive: a job that expires exactly at `now` no longer runs.
  if (expires_at && at_or_before(*expires_at, now)) return false;
  auto fire = schedule.next_after(last_fired_at.value_or(created_at), offset);
  return fire && at_or_before(*fire, now);
}

std::optional<Timestamp> CronJob::next_run_after(const Timestamp& t, int32_t offset) const {
  if (!enabled) return std::nullopt;
  if (expires_at && at_or_before(*expires_at, t)) return std::nullopt;
  auto next = schedule.next_after(last_fired_at.value_or(created_at), offset);
  // An overdue fire time is kept as the answer, because that run is still owed; otherwise the
  // search starts afresh from `t`. For an hourly job last fired at 09:00, a `t` of 12:30 gives
  // 10:00, and a `t` of 09:20 gives 10:00 as well.
  if (!next || !at_or_before(*next, t)) next = schedule.next_after(t, offset);
  if (next && expires_at && at_or_before(*expires_at, *next)) return std::nullopt;
  return next;
}

void CronJob::mark_started(const Timestamp& now) {
  // The firing is stamped with the actual start, not with the scheduled time, so all fire times up
  // to `now` are used up by this one run.
  last_fired_at = now;
  last_started_at = now;
  // Clearing the finish while the start is set is what makes started_unfinished true until
  // mark_finished runs.
  last_finished_at.reset();
  last_error.reset();
  // The counts stop at their largest value rather than start again from 0.
  if (run_count < std::numeric_limits<uint64_t>::max()) ++run_count;
  // Done at the start, so a one-shot job is not due again even if its run never reports an end.
  // Finishing does not turn it back on.
  if (!recurring) enabled = false;
  updated_at = now;
}

void CronJob::mark_finished(const RunResult& result, const Timestamp& now, int32_t offset) {
  // An empty result means success. A failure leaves last_success_at alone, so the record still
  // tells when the job last worked.
  if (!result) {
    last_success_at = now;
    last_error.reset();
  } else {
    // Kept as text: bytes that are not UTF-8 would make the file unreadable on its next load.
    // Every character, a replaced one too, takes at most four bytes of the message, so the kept
    // characters all lie in its first bytes however long it is.
    const std::string message = dovek_text::lossy_utf8(std::string_view(*result).substr(0, kMaxLastErrorChars * 4));
    // With 500 characters kept, the first 2000 bytes are enough. If the cut splits a character,
    // the damage lies past the kept ones: 499 characters take at most 1996 bytes, which leaves the
    // four that a 500th can need.
    last_error = std::string(dovek_text::first_chars(message, kMaxLastErrorChars));
  }
  last_finished_at = now;
  // Counts the fire times after the start, up to and including `now`, that fall before expiry. For
  // a job firing every ten minutes that runs from 12:00 to 12:25, these are 12:10 and 12:20:
  // skip_count grows by 2, last_skipped_at becomes 12:20, and the next run is at 12:30. A one-shot
  // job has nothing to skip.
  if (recurring && last_started_at) {
    uint64_t skipped = 0;
    std::optional<Timestamp> last;
    // Takes one step per missed fire time, so the work grows with the length of the run: a job due
    // every minute that ran for a day takes about 1440 steps.
    for (auto fire = schedule.next_after(*last_started_at, offset);
         fire && at_or_before(*fire, now) && (!expires_at || before(*fire, *expires_at));
         fire = schedule.next_after(*fire, offset)) {
      ++skipped;
      last = fire;
    }
    if (skipped) {
      // Compares with the room left instead of adding first, since an unsigned sum would wrap.
      // With room for 1 and 3 skipped, the count stops at the maximum.
      skip_count = skipped > std::numeric_limits<uint64_t>::max() - skip_count ? std::numeric_limits<uint64_t>::max()
                                                                               : skip_count + skipped;
      last_skipped_at = last;
      // The next fire time counts from the end of this run.
      last_fired_at = now;
    }
  }
  updated_at = now;
}

// ---------------------------------------------------------------------------------------------
// The file

std::expected<CronStore, CronError> CronStore::load(const std::filesystem::path& path) {
  CronStore store;
  store.path_ = path;
  // Looks at the entry itself, so a symbolic link fails the regular-file test below instead of
  // being followed.
  auto meta = dovek_fs::file::symlink_status(path);
  if (!meta) {
    // Only a missing file counts as empty. Any other error has to be reported, because a caller
    // that took it for an empty store could then save over the existing jobs. The returned store
    // already knows its path, so save can create the file.
    if (meta.error().raw_os_error() == ENOENT) return store;
    return std::unexpected(CronError(meta.error()));
  }
  if (!S_ISREG(meta->st_mode)) return std::unexpected(CronError::not_regular_file(path));
  const auto size = static_cast<uint64_t>(meta->st_size);
  // A size of exactly 1,048,576 bytes is still accepted, the same limit that save applies.
  if (size > kMaxStoreFileBytes) return std::unexpected(CronError::file_too_large(size));
  // Read with the same bound and without following a link, should the file change meanwhile.
  auto text = dovek_fs::file::read_regular_file(path, {.max_bytes = kMaxStoreFileBytes, .follow_links = false});
  if (!text) return std::unexpected(CronError(text.error()));
  auto file = dovek_formats::from_json<CronStoreFile>(*text);
  if (!file) return std::unexpected(CronError::json(file.error().to_string()));
  if (file->version != kVersion) return std::unexpected(CronError::unsupported_version(file->version));
  store.jobs_ = std::move(file->jobs);
  return store;
}

// Takes no lock itself. A caller that changes the file must hold the StoreLock from before load
// until this returns, or another process's change made in between is overwritten.
std::expected<void, CronError> CronStore::save() const {
  if (path_.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(CronError(IoError::from_errno(ec.value())));
  }
  std::string text;
  try {
    CronStoreFile file{.version = kVersion, .jobs = jobs_};
    text = dovek_formats::to_json_pretty(file);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(CronError::json(f.message));
  }
  // Added before the size check, so the newline counts towards the limit that load will apply.
  text += '\n';
  // A file that loading refuses would lose every job of the project: the old one stays instead.
  if (text.size() > kMaxStoreFileBytes) return std::unexpected(CronError::file_too_large(text.size()));
  if (auto w = dovek_fs::atomic::atomic_write(path_, text); !w) return std::unexpected(CronError(w.error()));
  return {};
}

std::expected<std::string, CronError> CronStore::add(CronSchedule schedule, std::string prompt,
                                                     std::filesystem::path cwd, bool recurring,
                                                     std::optional<Timestamp> expires_at, Timestamp now) {
  auto job = CronJob::create(std::move(schedule), std::move(prompt), std::move(cwd), recurring, expires_at, now);
  if (!job) return std::unexpected(std::move(job.error()));
  // Only the id is drawn again on a clash; the rest of the job stays as created.
  for (;;) {
    bool taken = false;
    for (const auto& j : jobs_) taken = taken || j.id == job->id;
    if (!taken) break;
    auto id = new_job_id();
    if (!id) return std::unexpected(std::move(id.error()));
    job->id = std::move(*id);
  }
  jobs_.push_back(std::move(*job));
  // Read back from the list because the local job has just been moved from.
  return jobs_.back().id;
}

std::expected<CronJob, CronError> CronStore::remove(std::string_view id) {
  auto at = position_of_job(jobs_, id);
  if (!at) return std::unexpected(std::move(at.error()));
  // Moved out before the erase, which shifts the later jobs down over this slot.
  CronJob job = std::move(jobs_[*at]);
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(*at));
  return job;
}

std::expected<CronJob*, CronError> CronStore::job_mut(std::string_view id) {
  auto at = position_of_job(jobs_, id);
  if (!at) return std::unexpected(std::move(at.error()));
  // Points into the vector, so it holds only until a job is added or removed, or the store goes
  // away. Changes made through it reach the file only with save.
  return &jobs_[*at];
}

std::expected<void, CronError> CronStore::finish_job(const std::filesystem::path& path, std::string_view id,
                                                     const RunResult& result, const Timestamp& now, int32_t offset) {
  // Declared first and so destroyed last: the store lock outlives the load, the save and the
  // removal of the run's lock file.
  auto lock = StoreLock::acquire(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto store = load(path);
  if (!store) return std::unexpected(std::move(store.error()));
  auto job = store->job_mut(id);
  // The run is over either way: its lock file goes, while the store's lock keeps every claim out.
  const auto done = [&] {
    if (auto run_lock = run_lock_path(path, id)) (void)dovek_fs::file::remove_file(*run_lock);
  };
  if (!job) {
    // A job removed during its run has no record left to update, but its lock file still has to
    // go. Other errors leave that file in place.
    if (job.error().kind() == CronError::Kind::JobNotFound) done();
    return std::unexpected(std::move(job.error()));
  }
  (*job)->mark_finished(result, now, offset);
  auto saved = store->save();
  // When the save fails, the file still shows the run as unfinished, so the run's lock file is
  // kept too.
  if (saved) done();
  return saved;
}

// ---------------------------------------------------------------------------------------------
// The lock

std::filesystem::path lock_path(const std::filesystem::path& store_path) {
  // "jobs.json" gives "jobs.lock". The lock sits on a separate file because save replaces the
  // store file, and a lock held on the old one would not cover its replacement.
  auto p = store_path;
  p.replace_extension("lock");
  return p;
}

namespace {

// The lock file at `path`, its folders made and itself created when missing, held exclusively:
// none without `wait` while another handle holds it.
[[nodiscard]] std::expected<std::optional<dovek_fs::file::Fd>, CronError> lock_file(const std::filesystem::path& path,
                                                                                    bool wait) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(CronError(IoError::from_errno(ec.value())));
  }
  auto file = dovek_fs::file::open(path, O_RDWR | O_CREAT, 0666);
  if (!file) return std::unexpected(CronError(file.error()));
  auto locked = dovek_fs::lock::lock_fd(*file, dovek_fs::lock::Kind::Exclusive, wait);
  if (!locked) return std::unexpected(CronError(locked.error()));
  // Not an error: someone else holds the lock. The descriptor opened here closes as the function
  // returns.
  if (!*locked) return std::nullopt;
  return std::move(*file);
}

}  // namespace

std::expected<std::optional<StoreLock>, CronError> StoreLock::take(const std::filesystem::path& store_path, bool wait) {
  auto file = lock_file(lock_path(store_path), wait);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::nullopt;
  return StoreLock(std::move(**file));
}

std::expected<StoreLock, CronError> StoreLock::acquire(const std::filesystem::path& store_path) {
  auto taken = take(store_path, /*wait=*/true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // Unwraps without a check, which relies on a waiting attempt ending either in an error or with
  // the lock.
  return std::move(**taken);
}

std::expected<std::optional<StoreLock>, CronError> StoreLock::try_acquire(const std::filesystem::path& store_path) {
  return take(store_path, /*wait=*/false);
}

std::expected<std::optional<StoreLock>, CronError> StoreLock::acquire_until(const std::filesystem::path& store_path,
                                                                            std::stop_token stop) {
  // A pause short enough for a person's Ctrl-C; a holder of this process cuts it short.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  // A token that can never be stopped needs no polling, so this case blocks in the lock call
  // itself.
  if (!stop.stop_possible()) {
    auto taken = take(store_path, /*wait=*/true);
    if (!taken) return std::unexpected(std::move(taken.error()));
    return std::move(*taken);
  }
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    // Read before the attempt, so that a release between a failed attempt and the wait below shows
    // as a changed count instead of being slept through.
    const uint32_t seen = dovek_fs::lock::releases();
    auto taken = take(store_path, /*wait=*/false);
    // Both an error and a lock end the loop; only "held by someone else" goes on to wait.
    if (!taken || *taken) return taken;
    dovek_fs::lock::wait_for_release(seen, kPoll);
  }
}

StoreLock::~StoreLock() {
  // A moved-from value owns no descriptor, so it neither unlocks nor signals a release.
  if (!file_) return;
  (void)dovek_fs::lock::unlock_fd(file_);
  file_ = dovek_fs::file::Fd();
  // Announced after the unlock and the close, so a thread of this process that wakes in
  // acquire_until finds the lock already let go.
  dovek_fs::lock::released();
}

std::expected<std::filesystem::path, CronError> run_lock_path(const std::filesystem::path& store_path,
                                                              std::string_view id) {
  if (auto checked = check_job_id(id); !checked) return std::unexpected(std::move(checked.error()));
  auto p = store_path;
  // For the store "jobs.json" and the id "0a1b2c3d" this gives "jobs.0a1b2c3d.lock", distinct from
  // the store's own "jobs.lock".
  p.replace_extension(std::string(id) + ".lock");
  return p;
}

std::expected<std::optional<RunLock>, CronError> RunLock::try_acquire(const std::filesystem::path& store_path,
                                                                      std::string_view id) {
  auto path = run_lock_path(store_path, id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto file = lock_file(*path, /*wait=*/false);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!*file) return std::nullopt;
  return RunLock(std::move(**file));
}

// Finds out by trying: it opens a handle of its own and asks for the lock without waiting. Being
// refused is the only outcome that gives true.
bool RunLock::held_elsewhere(const std::filesystem::path& store_path, std::string_view id) {
  auto path = run_lock_path(store_path, id);
  if (!path) return false;
  // Never created here: a file is made only under the store's lock.
  auto file = dovek_fs::file::open(*path, O_RDWR, 0);
  if (!file) return false;
  auto locked = dovek_fs::lock::lock_fd(*file, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  if (!locked) return false;
  // The lock was free and this probe now has it, so it is given back at once.
  if (*locked) (void)dovek_fs::lock::unlock_fd(*file);
  return !*locked;
}

RunLock::~RunLock() {
  if (!file_) return;
  (void)dovek_fs::lock::unlock_fd(file_);
  file_ = dovek_fs::file::Fd();
}

// ---------------------------------------------------------------------------------------------
// The session's store

std::expected<SessionCronStore::Guard, CronError> SessionCronStore::lock() const {
  std::unique_lock held(mu_);
  // Checked with the mutex held. The guard's destructor sets the flag before its lock member lets
  // go, so the next thread to get in sees it.
  if (poisoned_) return std::unexpected(CronError::lock_poisoned());
  return Guard(this, std::move(held));
}

std::expected<SessionCronStore::Guard, CronError> SessionCronStore::lock_jobs() { return lock(); }

std::expected<CronJob, CronError> SessionCronStore::add(CronSchedule schedule, std::string prompt,
                                                        std::filesystem::path cwd, bool recurring,
                                                        std::optional<Timestamp> expires_at, Timestamp now) {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto job = CronJob::create(std::move(schedule), std::move(prompt), std::move(cwd), recurring, expires_at, now);
  if (!job) return std::unexpected(std::move(job.error()));
  auto& jobs = held->jobs();
  for (;;) {
    bool taken = false;
    for (const auto& j : jobs) taken = taken || j.id == job->id;
    if (!taken) break;
    auto id = new_job_id();
    if (!id) return std::unexpected(std::move(id.error()));
    job->id = std::move(*id);
  }
  // The list gets a copy and the caller the original, so the returned job is a snapshot that later
  // changes do not touch.
  jobs.push_back(*job);
  return std::move(*job);
}

std::expected<std::vector<CronJob>, CronError> SessionCronStore::jobs() const {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // Copies the whole list while the lock is held; the caller can then read it without blocking
  // others.
  return held->jobs();
}

std::expected<CronJob, CronError> SessionCronStore::remove(std::string_view id) {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto& jobs = held->jobs();
  auto at = position_of_job(jobs, id);
  if (!at) return std::unexpected(std::move(at.error()));
  CronJob job = std::move(jobs[*at]);
  jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(*at));
  return job;
}

std::expected<CronJob, CronError> SessionCronStore::set_enabled(std::string_view id, bool enabled, Timestamp now) {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto& jobs = held->jobs();
  auto at = position_of_job(jobs, id);
  if (!at) return std::unexpected(std::move(at.error()));
  // The firing stamps stay as they are, so a fire time that passed while the job was disabled
  // makes it due once after it is enabled again, unless it has expired.
  jobs[*at].enabled = enabled;
  jobs[*at].updated_at = now;
  return jobs[*at];
}

std::expected<void, CronError> SessionCronStore::finish_job(std::string_view id, const RunResult& result,
                                                            const Timestamp& now, int32_t offset) {
  auto held = lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto& jobs = held->jobs();
  auto at = position_of_job(jobs, id);
  if (!at) return std::unexpected(std::move(at.error()));
  jobs[*at].mark_finished(result, now, offset);
  return {};
}

std::expected<void, CronError> SessionCronStore::adopt(SessionCronStore& other) {
  std::vector<CronJob> taken;
  {
    auto held = other.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    // Leaves `other` empty and its jobs in a local list, so its lock can be dropped before this
    // store's is taken. Two stores adopting from each other at once therefore cannot deadlock.
    taken.swap(held->jobs());
  }
  auto held = lock();
  // If `other` held A and B and got C meanwhile, putting them back in front restores the order A,
  // B, C.
  if (!held) {
    // Nothing may be lost: the jobs go back in front of whatever `other` got meanwhile.
    if (auto back = other.lock())
      back->jobs().insert(back->jobs().begin(), std::make_move_iterator(taken.begin()),
                          std::make_move_iterator(taken.end()));
    return std::unexpected(std::move(held.error()));
  }
  auto& jobs = held->jobs();
  jobs.insert(jobs.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
  return {};
}

}  // namespace dovek_cron::store
