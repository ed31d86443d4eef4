#pragma once

// The MCP dialog's actions for the chat's account: switching a server in config.toml, signing a
// server in or out, and the account's connections page.

#include <expected>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-auth/browser.h"
#include "dovek-chat/app/mcp/mcp_actions.h"
#include "env/environment.h"

namespace dovek_chat::app::hosting::chat_account {
class ChatAccount;
}

namespace dovek_chat::app::mcp::mcp_service {

using dovek_chat::app::mcp::mcp_actions::McpActionUpdates;
using dovek_chat::app::mcp::mcp_actions::McpRefresh;

class McpService {
 public:
  // `refresher`: the account's login (none: nobody is signed in); `env`: the terminal's, which
  // decides between a browser and a device code; `opener`: opens pages (none: `env`'s browser).
  McpService(dovek_config::paths::Paths paths, std::shared_ptr<const dovek_config::Config> config,
             std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
             std::shared_ptr<const hosting::chat_account::ChatAccount> account, dovek_env::Environment env,
             dovek_async::Executor blocking, dovek_auth::oauth::BrowserOpener opener = {});
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;
  ~McpService();

  // Carries out an MCP dialog request (server keys as the dialog names them): what to read again
  // afterwards, or the failure's text.
  [[nodiscard]] dovek_async::Async<std::expected<McpRefresh, std::string>> run(
      dovek_tui::mcp_dialog::McpDialogRequest request, McpActionUpdates updates) const;

 private:
  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher_;
  std::shared_ptr<const hosting::chat_account::ChatAccount> account_;
  dovek_env::Environment env_;
  std::unique_ptr<dovek_async::Executor> blocking_;
  dovek_auth::oauth::BrowserOpener opener_;
};

}  // namespace dovek_chat::app::mcp::mcp_service
