#pragma once

// Managed connectors as MCP servers: one server entry per connection of the account, reached at
// the managed-agents service and authorized with the session's own account token.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-mcp/oauth.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_runtime::plugins::connectors {

// The descriptive record a managed server carries.
struct ConnectorRecord {
  std::string id;
  std::optional<std::string> organization;
  std::string display_name;
};

// Hands managed connectors the access token of the session's account and of no other: a token
// is asked for on every call, so a refreshed one is used at once.
class ManagedMcpAuth final : public dovek_mcp::oauth::McpCredentialProvider {
 public:
  ManagedMcpAuth(std::shared_ptr<const credentials::CredentialProvider> credentials, std::string account)
      : credentials_(std::move(credentials)), account_(std::move(account)) {}

  // Any failure, and a token of another account, is the authentication-required error of
  // "Velmora connections".
  [[nodiscard]] dovek_async::Async<std::expected<std::string, dovek_mcp::oauth::McpError>> credential(
      std::optional<std::string> stale) override;

 private:
  std::shared_ptr<const credentials::CredentialProvider> credentials_;
  std::string account_;
};

// Adds the server "velmora_<id>" at "<base without trailing slashes>/v1/mcp-services/<id>/mcp".
// With a token (a connected account) it goes to the servers to start with `auth` registered for
// it; without, to the managed table with no credentials. A name any table already holds is the
// user's: the connector is skipped with a warning.
void insert_connector(std::string_view id, std::optional<std::string> token, std::string_view base_url,
                      dovek_config::mcp::ResolvedMcpServers& servers, dovek_mcp::manager::DiscoveryAuth& providers,
                      const std::shared_ptr<ManagedMcpAuth>& auth, ConnectorRecord record);

}  // namespace dovek_runtime::plugins::connectors
