#pragma once

// A session's saved automations as the host that runs them sees them: whether any job is still
// scheduled, the claim of the next due run, and the record of a run's end. Every call but
// has_scheduled may touch files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace dovek_cron::store {
class RunLock;
}

namespace dovek_runtime::automations {

// Which store a run's job came from.
enum class AutomationSource : uint8_t { Session, Project };

// One claimed run of a job: it becomes a turn of the session, whose end is recorded back into
// the store it came from.
struct AutomationRun {
  std::string job_id;
  std::string automation_id;
  std::string prompt;
  AutomationSource source = AutomationSource::Session;
  // The job's own folder, which names its project file.
  std::filesystem::path cwd;
  // A project job's claim, shared by every copy of the run and let go with the last: while it is
  // held no other process claims the job again. Keep a copy until the run's end is recorded.
  std::shared_ptr<const dovek_cron::store::RunLock> claim;
};

// Whether a claim waits for a project file's lock that another process holds.
enum class LockWait : uint8_t { Wait, Skip };

class Automations {
 public:
  using Clock = std::chrono::system_clock;
  virtual ~Automations() = default;
  // An enabled job still in effect at `now`; false when the store cannot be read.
  virtual bool has_scheduled(Clock::time_point now) const = 0;
  // The next due run, marked as started in its store; none when nothing is due, or with Skip
  // while another process holds the project file's lock; the store's failure as text. A project
  // job whose claimed run is still going on in another process is not due.
  [[nodiscard]] virtual std::expected<std::optional<AutomationRun>, std::string> claim(Clock::time_point now,
                                                                                       LockWait wait) = 0;
  [[nodiscard]] std::expected<std::optional<AutomationRun>, std::string> claim(Clock::time_point now) {
    return claim(now, LockWait::Wait);
  }
  // Records the end of a run: success, or its error text.
  [[nodiscard]] virtual std::expected<void, std::string> finish(const AutomationRun& run,
                                                                std::optional<std::string> error,
                                                                Clock::time_point now) = 0;
  // Moves the jobs of `cleared` (the store of a session this one replaced) into this store.
  [[nodiscard]] virtual std::expected<void, std::string> adopt(Automations& cleared) = 0;
};

}  // namespace dovek_runtime::automations
