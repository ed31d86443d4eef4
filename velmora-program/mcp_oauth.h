#pragma once

// Sign-in to one OAuth-protected MCP server, with the token kept in that server's own file.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/token.h"
#include "velmora-program/account_auth.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
}
namespace dovek_config::mcp {
struct ResolvedMcpOAuth;
}
namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora_program::mcp_oauth {

enum class SignInMethod { Auto, Browser, Device };

// The token storage of one MCP server: <state root>/mcp-auth/<name>.json.
std::shared_ptr<dovek_auth::storage::TokenStorage> storage_for(const dovek_config::paths::Paths& paths,
                                                               const std::string& server);
// The server's OAuth client: the account issuer, its audience, client and scopes.
dovek_auth::oauth::OAuthConfig oauth_config(const dovek_config::Config& config,
                                            const dovek_config::mcp::ResolvedMcpOAuth& oauth);

struct LoginOptions {
  SignInMethod method = SignInMethod::Auto;
  dovek_auth::oauth::LoginReporting reporting = dovek_auth::oauth::LoginReporting::Console;
  // Where the device instructions go; none prints them on the terminal.
  std::optional<account_auth::ProgressChannel::Sender> instructions;
};

// Signs in and saves the login to the server's token file. Sign-in errors keep their texts.
[[nodiscard]] dovek_async::Async<std::expected<dovek_auth::token::StoredToken, CliError>> login(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, std::string server,
    LoginOptions options, const dovek_env::Environment& env, dovek_async::Executor blocking,
    dovek_auth::oauth::BrowserOpener opener);

}  // namespace velmora_program::mcp_oauth

namespace velmora_program::mcp_oauth {

// Forgets the stored sign-in of one MCP server; a server without one counts as signed out.
[[nodiscard]] std::expected<void, CliError> remove_credential(const dovek_config::paths::Paths& paths,
                                                              std::string_view server);

}  // namespace velmora_program::mcp_oauth
