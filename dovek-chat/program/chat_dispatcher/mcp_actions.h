#pragma once

// The MCP dialog's actions as the chat program carries them out: switching a server in
// config.toml, signing a server in or out, and the account's connections page.

#include <expected>
#include <memory>
#include <string>

#include "async/awaitable.h"
#include "config/paths.h"
#include "dovek-auth/browser.h"
#include "dovek-chat/app/host_dispatcher.h"
#include "env/environment.h"

namespace dovek_config {
struct Config;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}

namespace velmora::cmd::chat_dispatcher::mcp_actions {

struct McpActionContext {
  dovek_config::paths::Paths paths;
  std::shared_ptr<const dovek_config::Config> config;
  // The account's refresher and the session's account: a sign-in goes ahead only while the stored
  // login is still that account. No refresher: nobody is signed in.
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher;
  std::string account;
  dovek_env::Environment env;
  dovek_async::Executor blocking;
  dovek_auth::oauth::BrowserOpener opener;
};

// What the dialog reads again afterwards, or the failure's text.
[[nodiscard]] dovek_async::Async<std::expected<dovek_tui::app::host_dispatcher::McpRefresh, std::string>> run(
    dovek_tui::mcp_dialog::McpDialogRequest request, dovek_tui::app::host_dispatcher::McpActionUpdates updates,
    McpActionContext context);

}  // namespace velmora::cmd::chat_dispatcher::mcp_actions
