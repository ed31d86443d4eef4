#pragma once

// What the chat's interface asks of the command-line program besides drawing: settings saved into
// config.toml, the model picker's list, appearance and syntax theme, and the few slash commands
// the program answers itself.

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
#include "dovek-cli/error.h"
#include "dovek-cli/provider_models.h"
#include "dovek-client/settings.h"
#include "dovek-tui/account_auth/driver.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace velmora::cmd::chat_dispatcher {

// Appends one line to the transcript as a notice.
using NoticeSink = std::function<void(std::string_view)>;

// The word `reasoning_effort` gets for a session's effort code; empty clears it.
std::string effort_word(std::optional<int32_t> code);
// The `service_tier` word of a session's speed index.
std::string speed_word(int32_t speed);

// Sets the syntax theme by name and saves it; its error is the user's to see.
using SyntaxThemeSetter = std::function<std::expected<void, CliError>(const dovek_config::paths::Paths&,
                                                                      std::string_view, const NoticeSink&)>;

// The model ids the chat's picker never offers.
inline constexpr std::string_view kHiddenModels[] = {"chat-model-fast", "chat-model-smart"};

class ChatDispatcher {
 public:
  ChatDispatcher(std::string account_label, dovek_config::paths::Paths paths,
                 std::shared_ptr<const dovek_config::Config> config,
                 std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> auth,
                 std::shared_ptr<dovek_tui::account_auth::AccountAuthDriver> account_auth,
                 dovek_async::Executor blocking);

  [[nodiscard]] dovek_async::Async<std::expected<void, CliError>> save_status_line(
      dovek_config::status_line::StatusLineConfig status_line) const;
  // The session's provider, model, effort and speed as the defaults of new chats.
  [[nodiscard]] dovek_async::Async<std::expected<void, CliError>> save_model_selection(
      dovek_client::settings::SessionSettings settings) const;
  void refresh_account_label();
  std::string account_label() const;
  [[nodiscard]] dovek_async::Async<std::expected<void, CliError>> apply_appearance(bool light,
                                                                                   NoticeSink notices) const;
  [[nodiscard]] dovek_async::Async<std::expected<void, CliError>> apply_syntax_theme(std::string name,
                                                                                     NoticeSink notices) const;
  // Whether the command asks the chat to end.
  [[nodiscard]] dovek_async::Async<std::expected<bool, CliError>> run_local_command(
      dovek_tui::slash::SlashCommand command, NoticeSink notices) const;
  // The gateway's models for the signed-in account, less the hidden ones, then every custom
  // provider's; a source that cannot be read is left out.
  [[nodiscard]] dovek_async::Async<std::vector<provider_models::ModelEntry>> picker_models() const;

  // Set by the chat command: how a syntax theme is chosen.
  SyntaxThemeSetter syntax_theme;

 private:
  [[nodiscard]] dovek_async::Async<std::optional<std::vector<dovek_core::gateway::models::Model>>> gateway_models()
      const;

  mutable std::mutex label_mu_;
  std::string account_label_;  // guarded by label_mu_
  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> auth_;
  std::shared_ptr<dovek_tui::account_auth::AccountAuthDriver> account_auth_;
  dovek_async::Executor blocking_;
};

}  // namespace velmora::cmd::chat_dispatcher
