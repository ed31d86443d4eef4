#pragma once

// The MCP dialog's actions as the chat program carries them out: switching a server in
// config.toml, signing a server in or out, and the account's connections page.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "async/awaitable.h"
#include "config/paths.h"
#include "dovek-auth/browser.h"
#include "dovek-tui/mcp_dialog.h"
#include "env/environment.h"

namespace dovek_config {
struct Config;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}

namespace dovek_chat::app::mcp::mcp_actions {

// What the MCP dialog reads again after one of its actions.
enum class McpRefresh : uint8_t { None, ToolList, Reload };
// Where a running MCP action sends its progress (the device sign-in's code, the page to open).
using McpActionUpdates = std::function<void(dovek_tui::slash::mcp_view::McpDialogActionUpdate)>;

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
[[nodiscard]] dovek_async::Async<std::expected<McpRefresh, std::string>> run(
    dovek_tui::mcp_dialog::McpDialogRequest request, McpActionUpdates updates, McpActionContext context);

}  // namespace dovek_chat::app::mcp::mcp_actions
