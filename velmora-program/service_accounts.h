#pragma once

// What a chat session serves the interface about the outside services that hang on sign-ins:
// the credential of the account the session started with, and MCP server switches.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/token.h"
#include "velmora-program/error.h"
#include "velmora-program/mcp_oauth.h"

namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora_program::service_accounts {

inline constexpr const char* kAccountChanged = "Velmora account changed; restart the session";

// The stored login, refreshed when due, while it is still the session's account.
[[nodiscard]] dovek_async::Async<std::expected<dovek_auth::token::StoredToken, CliError>> account_credential(
    std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher, std::string session_account);

// Signs a configured MCP server in while the stored login is still the session's account.
[[nodiscard]] dovek_async::Async<std::expected<dovek_auth::token::StoredToken, CliError>> mcp_sign_in(
    std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher, std::string session_account,
    const dovek_config::paths::Paths& paths, std::string server, mcp_oauth::LoginOptions options,
    const dovek_env::Environment& env, dovek_async::Executor blocking, dovek_auth::oauth::BrowserOpener opener);

// Switches a server on or off in config.toml under config.lock; an unknown server changes nothing.
// Blocking.
[[nodiscard]] std::expected<void, CliError> switch_mcp_server(const dovek_config::paths::Paths& paths,
                                                              std::string_view name, bool enabled);

}  // namespace velmora_program::service_accounts
