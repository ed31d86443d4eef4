#pragma once

// What the chat's interface asks of the command-line program besides drawing: memory and the
// base of `/status`.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-chat/app/account_auth/driver.h"
#include "dovek-chat/app/chat_account.h"
#include "dovek-chat/app/host_dispatcher.h"
#include "dovek-chat/app/provider_models.h"
#include "dovek-chat/program/chat_dispatcher/memory_actions.h"
#include "dovek-chat/program/host_services.h"
#include "dovek-cli/base/error.h"
#include "dovek-runtime/skills.h"
#include "dovek-tui/display/settings.h"
#include "env/environment.h"

namespace velmora::cmd::chat_dispatcher {

// What the chat command hands the dispatcher besides its first arguments; each part may be
// absent, and the operation that needs it then answers as the feature's off state does.
struct ChatServices {
  // The chat's memory (no service with --no-memory), and the store's reads for the overview.
  memory_actions::MemoryState memory;
  std::shared_ptr<const memory::ScopeReader> memory_reader;
  dovek_env::Environment env;
};

class ChatDispatcher final : public dovek_tui::app::host_dispatcher::HostDispatcher {
 public:
  ChatDispatcher(std::string account_label, dovek_config::paths::Paths paths,
                 std::shared_ptr<const dovek_config::Config> config,
                 std::shared_ptr<dovek_tui::account_auth::AccountAuthDriver> account_auth,
                 dovek_async::Executor blocking, ChatServices services = {});

  void refresh_account_label() const;
  std::string account_label() const;
  // The account label this dispatcher and the chat's other services share.
  std::shared_ptr<dovek_tui::app::chat_account::ChatAccount> account() const { return account_; }
  // Tells the memory worker the session's model; the worker learns nothing yet and takes none.
  void set_memory_model(const dovek_client::settings::SessionSettings& settings) const;
  void set_foreground_model(const dovek_client::settings::SessionSettings& settings) const override {
    set_memory_model(settings);
  }
  // The rows the chat knows without the session; the session's rows say "not
  // open yet" until `/status` fills them.
  [[nodiscard]] dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>
  status_snapshot() const override;
  [[nodiscard]] std::expected<dovek_tui::memory_dialog::MemoryData, std::string> memory_state() const override;
  [[nodiscard]] std::expected<std::vector<dovek_tui::memory_dialog::ForgetMatch>, std::string> forget_candidates(
      std::string_view query) const override;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_tui::memory_dialog::MemoryData, std::string>> run_memory_action(
      dovek_tui::memory_dialog::MemoryDialogOutcome action, bool plan_mode) const override;
  [[nodiscard]] dovek_async::Async<std::expected<memory_actions::MemoryStatus, std::string>> memory_action(
      memory_actions::MemoryAction action, bool plan_mode) const;
  [[nodiscard]] std::expected<memory_actions::MemoryStatus, std::string> memory_status() const;
  [[nodiscard]] std::expected<chat::host_services::MemoryOverview, CliError> memory_overview() const;

 private:
  std::shared_ptr<dovek_tui::app::chat_account::ChatAccount> account_;
  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
  dovek_async::Executor blocking_;
  ChatServices services_;
};

}  // namespace velmora::cmd::chat_dispatcher
