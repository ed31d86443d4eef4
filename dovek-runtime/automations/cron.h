#pragma once

// The automations of one live session over the cron stores: its own in-memory jobs first, then
// the project file of its working folder, whose due job is decided again under the file's lock so
// that two processes never start the same run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "config/paths.h"
#include "dovek-runtime/automations/automations.h"

namespace dovek_cron::store {
class SessionCronStore;
}

namespace dovek_runtime::automations {

class CronAutomations final : public Automations {
 public:
  // Schedules are read at `offset` (seconds east of UTC) for the life of this value. With
  // `store_path` every claim and finish uses that project file, located once by the caller, instead
  // of locating it again from a folder that may have gone meanwhile.
  // `stop`: a request ends a claim's wait for the project file's lock, as if nothing were due.
  CronAutomations(dovek_config::paths::Paths paths, std::filesystem::path cwd,
                  std::shared_ptr<dovek_cron::store::SessionCronStore> session_store, int32_t offset,
                  std::optional<std::filesystem::path> store_path = std::nullopt, std::stop_token stop = {});

  bool has_scheduled(Clock::time_point now) const override;
  using Automations::claim;
  [[nodiscard]] std::expected<std::optional<AutomationRun>, std::string> claim(Clock::time_point now,
                                                                               LockWait wait) override;
  [[nodiscard]] std::expected<void, std::string> finish(const AutomationRun& run, std::optional<std::string> error,
                                                        Clock::time_point now) override;
  // `cleared` must be automations over a session store too.
  [[nodiscard]] std::expected<void, std::string> adopt(Automations& cleared) override;

  const std::shared_ptr<dovek_cron::store::SessionCronStore>& session_store() const { return session_store_; }

 private:
  // The project file of the jobs of `cwd`.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> project_file(const std::filesystem::path& cwd) const;

  dovek_config::paths::Paths paths_;
  std::filesystem::path cwd_;
  std::shared_ptr<dovek_cron::store::SessionCronStore> session_store_;
  int32_t offset_;
  std::optional<std::filesystem::path> store_path_;
  std::stop_token stop_;
};

}  // namespace dovek_runtime::automations
