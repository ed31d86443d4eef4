#include "dovek-runtime/automations/cron.h"

#include "cron/store.h"

namespace dovek_runtime::automations {

namespace {

using dovek_cron::store::CronJob;
using dovek_cron::store::CronStore;
using dovek_cron::store::RunLock;
using dovek_cron::store::StoreLock;
using dovek_formats::Timestamp;

Timestamp timestamp(Automations::Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return Timestamp{seconds, static_cast<uint32_t>(nanos), 0};
}

AutomationRun run_of(const CronJob& job, AutomationSource source) {
  return AutomationRun{
      .job_id = job.id, .automation_id = job.id, .prompt = job.prompt, .source = source, .cwd = job.cwd};
}

}  // namespace

CronAutomations::CronAutomations(dovek_config::paths::Paths paths, std::filesystem::path cwd,
                                 std::shared_ptr<dovek_cron::store::SessionCronStore> session_store, int32_t offset,
                                 std::optional<std::filesystem::path> store_path, std::stop_token stop)
    : paths_(std::move(paths)),
      cwd_(std::move(cwd)),
      session_store_(std::move(session_store)),
      offset_(offset),
      store_path_(std::move(store_path)),
      stop_(std::move(stop)) {}

std::expected<std::filesystem::path, std::string> CronAutomations::project_file(
    const std::filesystem::path& cwd) const {
  if (store_path_) return *store_path_;
  auto path = paths_.project_cron_jobs_file(cwd);
  if (!path) return std::unexpected(path.error().to_string());
  return std::move(*path);
}

bool CronAutomations::has_scheduled(Clock::time_point now) const {
  auto jobs = session_store_->jobs();
  if (!jobs) return false;
  const Timestamp at = timestamp(now);
  for (const auto& j : *jobs) {
    if (!j.enabled) continue;
    if (!j.expires_at || j.expires_at->seconds > at.seconds ||
        (j.expires_at->seconds == at.seconds && j.expires_at->nanos > at.nanos))
      return true;
  }
  return false;
}

std::expected<std::optional<AutomationRun>, std::string> CronAutomations::claim(Clock::time_point now, LockWait wait) {
  const Timestamp at = timestamp(now);
  auto due_here = [&](const CronJob& j) { return j.is_due(at, offset_) && dovek_cron::same_cwd(j.cwd, cwd_); };
  {
    auto held = session_store_->lock_jobs();
    if (!held) return std::unexpected(held.error().message());
    for (auto& j : held->jobs()) {
      if (!due_here(j)) continue;
      j.mark_started(at);
      return run_of(j, AutomationSource::Session);
    }
  }

  auto path = project_file(cwd_);
  if (!path) return std::unexpected(std::move(path.error()));
  // The unlocked read only picks a candidate; the decision is made again under the lock. A job
  // whose run another process still holds is not due, whatever its schedule says, and leaves the
  // jobs after it free to run; one whose runner is gone without recording its end is due by its
  // schedule.
  auto seen = CronStore::load(*path);
  if (!seen) return std::unexpected(seen.error().message());
  // A due job's id is looked up under the lock whatever it holds: an empty or malformed one is
  // the store's invalid-id error there, never a job that is not due.
  std::optional<std::string> id;
  for (const auto& j : seen->jobs())
    if (due_here(j) && !(j.started_unfinished() && RunLock::held_elsewhere(*path, j.id))) {
      id = j.id;
      break;
    }
  if (!id) return std::nullopt;

  std::optional<StoreLock> lock;
  if (wait == LockWait::Wait) {
    auto taken = StoreLock::acquire_until(*path, stop_);
    if (!taken) return std::unexpected(taken.error().message());
    if (!*taken) return std::nullopt;
    lock.emplace(std::move(**taken));
  } else {
    auto taken = StoreLock::try_acquire(*path);
    if (!taken) return std::unexpected(taken.error().message());
    // Another process is changing the file, or claiming this very job: a later claim decides.
    if (!*taken) return std::nullopt;
    lock.emplace(std::move(**taken));
  }
  auto store = CronStore::load(*path);
  if (!store) return std::unexpected(store.error().message());
  auto job = store->job_mut(*id);
  if (!job) return std::unexpected(job.error().message());
  std::optional<AutomationRun> claimed;
  if (due_here(**job)) {
    auto run_lock = RunLock::try_acquire(*path, *id);
    if (!run_lock) return std::unexpected(run_lock.error().message());
    // None: its run is still going on elsewhere.
    if (*run_lock) {
      (*job)->mark_started(at);
      claimed = run_of(**job, AutomationSource::Project);
      claimed->claim = std::make_shared<const RunLock>(std::move(**run_lock));
    }
  }
  if (auto saved = store->save(); !saved) return std::unexpected(saved.error().message());
  return claimed;
}

std::expected<void, std::string> CronAutomations::finish(const AutomationRun& run, std::optional<std::string> error,
                                                         Clock::time_point now) {
  const Timestamp at = timestamp(now);
  if (run.source == AutomationSource::Project) {
    auto path = project_file(run.cwd);
    if (!path) return std::unexpected(std::move(path.error()));
    auto finished = CronStore::finish_job(*path, run.job_id, error, at, offset_);
    if (!finished) return std::unexpected(finished.error().message());
    return {};
  }
  auto finished = session_store_->finish_job(run.job_id, error, at, offset_);
  if (!finished) return std::unexpected(finished.error().message());
  return {};
}

std::expected<void, std::string> CronAutomations::adopt(Automations& cleared) {
  auto* other = dynamic_cast<CronAutomations*>(&cleared);
  if (!other) return std::unexpected(std::string("the cleared session keeps its automations elsewhere"));
  auto adopted = session_store_->adopt(*other->session_store_);
  if (!adopted) return std::unexpected(adopted.error().message());
  return {};
}

}  // namespace dovek_runtime::automations
