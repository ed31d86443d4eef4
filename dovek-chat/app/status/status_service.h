#pragma once

// The base of `/status`: the rows the chat knows without its session (remote control, the
// working folder and its branch, the updater and the memory); the session's rows say "not open
// yet" until `/status` fills them.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-tui/status/snapshot.h"
#include "env/environment.h"

namespace dovek_config {
struct Config;
}
namespace dovek_chat::app::memory::memory_service {
class ChatMemory;
}

namespace dovek_chat::app::status::status_service {

class StatusService {
 public:
  // `memory`: the chat's memory, whose switches and store the rows show; none: memory is
  // disabled. `blocking`: where the daemon's and the store's reads run.
  StatusService(dovek_config::paths::Paths paths, std::shared_ptr<const dovek_config::Config> config,
                dovek_env::Environment env, std::shared_ptr<const memory::memory_service::ChatMemory> memory,
                dovek_async::Executor blocking);
  StatusService(const StatusService&) = delete;
  StatusService& operator=(const StatusService&) = delete;
  ~StatusService();

  // Every row as the chat knows it apart from the session; an error ends the command.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>
  status_snapshot() const;

 private:
  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
  dovek_env::Environment env_;
  std::shared_ptr<const memory::memory_service::ChatMemory> memory_;
  std::unique_ptr<dovek_async::Executor> blocking_;
};

}  // namespace dovek_chat::app::status::status_service
