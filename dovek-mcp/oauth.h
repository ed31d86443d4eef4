#pragma once

// OAuth of streamable-HTTP MCP servers: where a server's login is stored, its OAuth settings,
// the current (or a forced fresh) access token, and what the discovery-time refresh means for
// the server. The token logic itself is the account refresher's, shared here.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"
#include "config/mcp.h"
#include "dovek-mcp/client/error.h"

namespace dovek_auth {
namespace error {
class AuthError;
}
namespace oauth {
struct OAuthConfig;
}
namespace refresh {
class AuthRefresher;
}
namespace storage {
class TokenStorage;
}
namespace token {
struct StoredToken;
}
}  // namespace dovek_auth

namespace dovek_mcp::oauth {

using client::error::McpError;

// Where the current token of one server comes from.
class McpCredentialProvider {
 public:
  virtual ~McpCredentialProvider() = default;
  // `stale`: the token the server has just rejected, which forces a refresh unless the stored
  // one already differs.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::string, McpError>> credential(
      std::optional<std::string> stale) = 0;
};

// `<state root>/mcp-auth/<server>.json`.
std::shared_ptr<dovek_auth::storage::TokenStorage> storage_for(const std::filesystem::path& state_root,
                                                               std::string_view server);
dovek_auth::oauth::OAuthConfig oauth_config(std::string issuer, const dovek_config::mcp::ResolvedMcpOAuth& settings);

class ServerOAuth : public McpCredentialProvider {
 public:
  ServerOAuth(std::string server, std::shared_ptr<dovek_auth::refresh::AuthRefresher> refresher);
  [[nodiscard]] dovek_async::Async<std::expected<std::string, McpError>> credential(
      std::optional<std::string> stale) override;

 private:
  std::string server_;
  std::shared_ptr<dovek_auth::refresh::AuthRefresher> refresher_;
};

// What an account error means for a server's call.
[[nodiscard]] McpError credential_error(std::string_view server, const dovek_auth::error::AuthError& e);

enum class RefreshOutcome : uint8_t { Ready, RefreshFailed, NeedsLogin };

// The discovery-time refresh: a token goes into `bearer`; a missing or refused login needs a new
// login; anything else failed for now.
RefreshOutcome apply_refresh_result(
    std::string_view server, const std::expected<dovek_auth::token::StoredToken, dovek_auth::error::AuthError>& result,
    std::optional<std::string>& bearer);
void log_refresher_init_failure(std::string_view server, const dovek_auth::error::AuthError& e);

}  // namespace dovek_mcp::oauth

namespace dovek_mcp::connection {

// How one connection authenticates.
struct ConnectionAuth {
  struct Configured {};
  struct FixedBearer {};
  struct OAuth {
    std::shared_ptr<oauth::McpCredentialProvider> provider;
  };
  std::variant<Configured, FixedBearer, OAuth> value = Configured{};

  bool is_oauth() const { return std::holds_alternative<OAuth>(value); }
  // The refusal of the server, by the kind of credentials.
  [[nodiscard]] client::error::McpError authentication_error(std::string server) const;
};

}  // namespace dovek_mcp::connection

namespace dovek_mcp::manager {

// The providers the discovery-time refresh made ready, handed out once each.
struct DiscoveryAuth {
  std::optional<std::map<std::string, std::shared_ptr<oauth::McpCredentialProvider>>> providers;

  connection::ConnectionAuth take_for(const std::string& server, const dovek_config::mcp::ResolvedMcpServerConfig& cfg);
};

}  // namespace dovek_mcp::manager
