#pragma once

// `velmora cron run`: the foreground scheduler of the project's saved automations. Each pass
// claims the jobs of the current folder that are due, one after the other, runs each as a fresh
// session with one turn, records how it ended and reports it on standard error.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tools/approval.h"
#include "execution-contracts/cancel.h"
#include "velmora-program/error.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}
namespace dovek_runtime::automations {
struct AutomationRun;
}

namespace velmora::cmd::cron {

using dovek_execution_contracts::cancel::CancelToken;

struct RunnerSettings {
  bool tick = false;                                  // one pass, then exit
  std::chrono::duration<uint64_t> poll_interval{60};  // seconds: any that the option reads
};

// Runs one claimed job to its end: success, or the failure's message.
using JobRun = std::function<std::expected<void, std::string>(const dovek_runtime::automations::AutomationRun& job,
                                                              const CancelToken& cancel)>;

// One pass over the current folder's project file: the count of jobs that failed or were
// cancelled, or the store failure that stopped it. Lines go to `err`.
[[nodiscard]] std::expected<size_t, velmora_program::CliError> run_due_jobs(const dovek_config::paths::Paths& paths,
                                                                            const CancelToken& cancel,
                                                                            const JobRun& run_job,
                                                                            std::FILE* err = stderr);
// The same for the jobs of `cwd`.
[[nodiscard]] std::expected<size_t, velmora_program::CliError> run_due_jobs_in(const dovek_config::paths::Paths& paths,
                                                                               const std::filesystem::path& cwd,
                                                                               const CancelToken& cancel,
                                                                               const JobRun& run_job,
                                                                               std::FILE* err = stderr);

// With `tick` one pass (status 1 when a job failed), otherwise passes every interval until
// `cancel` (status 0). Blocks the caller, which must not be a thread of `runtime`.
[[nodiscard]] std::expected<int, velmora_program::CliError> run(const RunnerSettings& settings,
                                                                const dovek_config::paths::Paths& paths,
                                                                const CancelToken& cancel, const JobRun& run_job,
                                                                dovek_async::Runtime& runtime, std::FILE* err = stderr);

// What a job's run uses of the process.
struct JobInputs {
  const dovek_config::Config* config = nullptr;
  const dovek_config::paths::Paths* paths = nullptr;
  const dovek_env::Environment* env = nullptr;
  dovek_async::Runtime* runtime = nullptr;
  std::string trust_target;
  bool memory_allowed = true;
  bool memory_use = true;
  bool memory_generate = true;
  // The project skill folders of the runner's folder, nearest first.
  std::vector<std::filesystem::path> skill_dirs;
};

// A job's run as a fresh saved session in the job's folder with the job's prompt as its one turn.
[[nodiscard]] std::expected<void, std::string> run_job(const JobInputs& in,
                                                       const dovek_runtime::automations::AutomationRun& job,
                                                       const CancelToken& cancel);

inline constexpr std::string_view kBrowserOriginDenial =
    "(denied: noninteractive cron cannot approve new browser origins; run this browser work from an interactive root "
    "session)";

// The approvals of a scheduled run: nobody is asked and every request is refused (and logged).
class NoninteractiveApprovals final : public dovek_tools::approval::ApprovalPrompter {
 public:
  std::optional<std::string> denial_message(const dovek_tools::approval::ApprovalRequest& r) const override;
  bool asks_a_person() const override { return false; }
  dovek_async::Async<dovek_tools::approval::ApprovalDecision> approve(
      dovek_tools::approval::ApprovalRequest request, dovek_tools::approval::CancelToken cancel) const override;
};

}  // namespace velmora::cmd::cron
