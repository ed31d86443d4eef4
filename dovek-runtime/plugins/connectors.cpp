/*
 * Turns an account's managed connections into MCP server entries and supplies the token they are
 * called with. insert_connector fills the caller's server tables and, for a connected account,
 * registers the shared ManagedMcpAuth under the same name. That object later fetches a token from
 * the session's credential provider on each request and checks whose it is.
 */
#include "dovek-runtime/plugins/connectors.h"

#include "async/task.h"
#include "dovek-runtime/credentials.h"
#include "log/log.h"

namespace dovek_runtime::plugins::connectors {

namespace {

constexpr std::string_view kConnectorsTarget = "dovek_runtime::plugins::connectors";
constexpr std::string_view kConnectionsLabel = "Velmora connections";
constexpr uint64_t kConnectorStartupSec = 20;
constexpr uint64_t kConnectorToolSec = 120;

}  // namespace

dovek_async::Async<std::expected<std::string, dovek_mcp::oauth::McpError>> ManagedMcpAuth::credential(
    std::optional<std::string> stale) {
  auto op = credentials_->credential(std::move(stale));
  auto got = co_await std::move(op);
  // The provider may by now hold another login, so the account is compared on each call. A
  // mismatch and a provider error end in the same answer below, and the original error is dropped.
  if (got && got->account == account_) co_return std::move(got->token);
  co_return std::unexpected(dovek_mcp::client::error::McpError::AuthenticationRequired{std::string(kConnectionsLabel)});
}

void insert_connector(std::string_view id, std::optional<std::string> token, std::string_view base_url,
                      dovek_config::mcp::ResolvedMcpServers& servers, dovek_mcp::manager::DiscoveryAuth& providers,
                      const std::shared_ptr<ManagedMcpAuth>& auth, ConnectorRecord record) {
  std::string name = "velmora_" + std::string(id);
  // The managed table is checked too, so a second connection with the same id is skipped and the
  // first entry stays.
  if (servers.servers.contains(name) || servers.managed.contains(name) || servers.invalid.contains(name) ||
      servers.disabled.contains(name)) {
    dovek_log::warn(kConnectorsTarget, "Skipping managed connector that conflicts with a local MCP server");
    return;
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  dovek_config::mcp::ResolvedMcpTransport::StreamableHttp http;
  http.url = std::string(base_url) + "/v1/mcp-services/" + std::string(id) + "/mcp";
  // Copied, not moved, because token is tested again below to choose the table.
  http.bearer_token = token;
  dovek_config::mcp::ResolvedMcpServerConfig entry;
  entry.startup_timeout_sec = kConnectorStartupSec;
  entry.tool_timeout_sec = kConnectorToolSec;
  entry.transport.value = std::move(http);
  entry.source.value = dovek_config::mcp::McpServerSource::ManagedConnector{
      std::move(record.id), std::move(record.display_name), {}, std::move(record.organization)};
  if (token) {
    servers.servers.insert_or_assign(name, std::move(entry));
    // The provider map is created with the first connected entry, so it stays unset when no
    // connection has a token.
    if (!providers.providers) providers.providers.emplace();
    providers.providers->insert_or_assign(name, auth);
  } else {
    servers.managed.insert_or_assign(name, std::move(entry));
  }
}

}  // namespace dovek_runtime::plugins::connectors
