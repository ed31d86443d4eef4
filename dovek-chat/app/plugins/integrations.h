#pragma once

// The integrations dialog's actions, run against the maker's plugin service with the chat
// account's token: the rows of installed plugins, their account connections and the packages to
// install or update.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-tui/integrations_entry.h"
#include "plugins-protocol/v1/plugins.h"

namespace dovek_config {
struct Config;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}

namespace dovek_chat::app::plugins::integrations {

using dovek_tui::integrations_dialog::IntegrationAction;
using dovek_tui::integrations_dialog::IntegrationEntry;
using dovek_tui::integrations_dialog::IntegrationsView;

inline constexpr std::string_view kFooter =
    "Organization changes are shared. Installed plugins are available automatically.";
inline constexpr std::string_view kNavigation = "MCP navigation must be handled by the TUI";

// The account's access token: as stored (refreshed when due), or refreshed now after the service
// refused `stale`. Errors are their texts.
struct AccountTokens {
  std::function<dovek_async::Async<std::expected<std::string, std::string>>()> current;
  std::function<dovek_async::Async<std::expected<std::string, std::string>>(std::string stale)> renewed;
};

// The tokens of `account` through the shared refresher.
AccountTokens account_tokens(dovek_auth::refresh::AuthRefresher refresher, std::string account);

// Control characters dropped, cut after the 300th remaining character.
std::string sanitized(std::string_view text);

// The rows of a list: installed plugins, their connections, then what can be installed.
IntegrationsView list_rows(const std::vector<dovek_plugins_protocol::v1::Installation>& installed,
                           const std::vector<dovek_plugins_protocol::v1::Package>& packages);

// Where the plugin service is: `integrations.connections_url` when set and not blank, else the
// built-in service address.
std::string service_endpoint(const dovek_config::Config& config);

// Runs `action` (install and uninstall answer with a fresh list); the service calls run on `pool`.
[[nodiscard]] dovek_async::Async<std::expected<IntegrationsView, std::string>> integrations(
    IntegrationAction action, std::string endpoint, std::optional<std::string> organization, AccountTokens tokens,
    dovek_async::Executor pool);

}  // namespace dovek_chat::app::plugins::integrations
