#include "dovek-cli/cmd/cron/runner.h"

#include <algorithm>
#include <cstdint>
#include <stop_token>
#include <system_error>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/paths.h"
#include "cron/store.h"
#include "dovek-cli/cmd/registry_build.h"
#include "dovek-cli/local_offset.h"
#include "dovek-runtime/automations/cron.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/terminal.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::cron {

namespace {

// The runner's lines are its report: one that could not be written fails the command at its end,
// though the runner goes on and every run is still recorded in the project file.
void put(std::FILE* err, const std::string& line) {
  velmora_program::standard_output::put(err, line);
  (void)velmora_program::standard_output::flush(err);
}

// An interval past a century waits a century: the clock's nanoseconds hold about 292 years, and
// nobody waits out the difference.
dovek_async::Async<void> interval_or_cancel(std::chrono::duration<uint64_t> interval, CancelToken cancel) {
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600;
  const std::chrono::seconds wait(std::min(interval.count(), kCentury));
  auto op = dovek_async::first_of(dovek_async::sleep_for(wait), cancel.cancelled());
  (void)co_await std::move(op);
}

}  // namespace

std::expected<size_t, velmora_program::CliError> run_due_jobs(const dovek_config::paths::Paths& paths,
                                                              const CancelToken& cancel, const JobRun& run_job,
                                                              std::FILE* err) {
  auto cwd = dovek_fs::path::current_dir();
  if (!cwd) return std::unexpected(velmora_program::CliError(cwd.error().message()));
  return run_due_jobs_in(paths, *cwd, cancel, run_job, err);
}

std::expected<size_t, velmora_program::CliError> run_due_jobs_in(const dovek_config::paths::Paths& paths,
                                                                 const std::filesystem::path& cwd,
                                                                 const CancelToken& cancel, const JobRun& run_job,
                                                                 std::FILE* err) {
  auto path = paths.project_cron_jobs_file(cwd);
  if (!path) return std::unexpected(velmora_program::CliError(path.error().to_string()));
  // Only the project file, located once: a job may remove the folder, and the pass goes on with
  // the file it found. The session store of a runner is always empty.
  // Ctrl-C ends a claim's wait for the file's lock, which another process may keep for long.
  std::stop_source stop;
  auto stop_follows = cancel.on_cancel([stop]() mutable { stop.request_stop(); });
  dovek_runtime::automations::CronAutomations jobs(paths, cwd, std::make_shared<dovek_cron::store::SessionCronStore>(),
                                                   local_offset::get().value_or(0), std::move(*path), stop.get_token());
  using Clock = dovek_runtime::automations::Automations::Clock;
  size_t failed = 0;
  for (;;) {
    if (cancel.is_cancelled()) return failed;
    // Decided again under the file's lock: a job another runner stamped first ends this pass.
    auto claimed = jobs.claim(Clock::now(), dovek_runtime::automations::LockWait::Wait);
    if (!claimed) return std::unexpected(velmora_program::CliError(claimed.error()));
    if (!*claimed) return failed;
    const auto& job = **claimed;
    put(err, "cron job " + job.job_id + " started\n");
    auto outcome = run_job(job, cancel);
    dovek_cron::store::RunResult recorded;
    if (!outcome) {
      ++failed;
      // The error may carry a service's answer: shown, it drives no terminal.
      put(err, "cron job " + job.job_id + " failed: " + dovek_text::strip_terminal_controls(outcome.error()) + "\n");
      recorded = outcome.error();
    } else if (cancel.is_cancelled()) {
      ++failed;
      put(err, "cron job " + job.job_id + " cancelled\n");
      recorded = "cancelled by user";
    } else {
      put(err, "cron job " + job.job_id + " finished\n");
    }
    if (auto finished = jobs.finish(job, recorded, Clock::now()); !finished)
      return std::unexpected(velmora_program::CliError(finished.error()));
  }
}

std::expected<int, velmora_program::CliError> run(const RunnerSettings& settings,
                                                  const dovek_config::paths::Paths& paths, const CancelToken& cancel,
                                                  const JobRun& run_job, dovek_async::Runtime& runtime,
                                                  std::FILE* err) {
  if (settings.tick) {
    auto failed = run_due_jobs(paths, cancel, run_job, err);
    if (!failed) return std::unexpected(std::move(failed.error()));
    return *failed == 0 ? 0 : 1;
  }
  put(err,
      "cron runner started; polling every " + std::to_string(settings.poll_interval.count()) + "s (ctrl-c to stop)\n");
  for (;;) {
    if (auto pass = run_due_jobs(paths, cancel, run_job, err); !pass) {
      put(err, "cron runner tick failed: " + dovek_text::strip_terminal_controls(pass.error().display()) + "\n");
      dovek_log::warn("velmora::cmd::cron", "cron runner tick failed; continuing", {{"error", pass.error().display()}});
    }
    if (cancel.is_cancelled()) return 0;
    dovek_async::spawn(runtime.executor(), interval_or_cancel(settings.poll_interval, cancel)).wait();
    if (cancel.is_cancelled()) return 0;
  }
}

std::optional<std::string> NoninteractiveApprovals::denial_message(
    const dovek_tools::approval::ApprovalRequest& r) const {
  if (std::holds_alternative<dovek_tools::approval::ApprovalRequest::BrowserOrigin>(r.value))
    return std::string(kBrowserOriginDenial);
  return std::nullopt;
}

dovek_async::Async<dovek_tools::approval::ApprovalDecision> NoninteractiveApprovals::approve(
    dovek_tools::approval::ApprovalRequest request, dovek_tools::approval::CancelToken) const {
  co_return registry_build::deny_cron_browser_approval(request);
}

}  // namespace velmora::cmd::cron
