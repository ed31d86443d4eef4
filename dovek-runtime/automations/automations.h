#pragma once

// A session's saved automations as the host that runs them sees them: whether any job is still
// scheduled, the claim of the next due run, and the record of a run's end. The store behind it
// is the session's cron store; every call may touch files.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace dovek_runtime::automations {

// One claimed run of a job: it becomes a turn of the session, whose end is recorded by job id.
struct AutomationRun {
  std::string job_id;
  std::string automation_id;
  std::string prompt;
};

class Automations {
 public:
  using Clock = std::chrono::system_clock;
  virtual ~Automations() = default;
  // An enabled job still in effect at `now`; false when the store cannot be read.
  virtual bool has_scheduled(Clock::time_point now) const = 0;
  // The next due run, marked as claimed; none when nothing is due; the store's failure as text.
  [[nodiscard]] virtual std::expected<std::optional<AutomationRun>, std::string> claim(Clock::time_point now) = 0;
  // Records the end of a run: success, or its error text.
  [[nodiscard]] virtual std::expected<void, std::string> finish(const std::string& job_id,
                                                                std::optional<std::string> error,
                                                                Clock::time_point now) = 0;
  // Moves the jobs of `cleared` (the store of a session this one replaced) into this store.
  [[nodiscard]] virtual std::expected<void, std::string> adopt(Automations& cleared) = 0;
};

}  // namespace dovek_runtime::automations
