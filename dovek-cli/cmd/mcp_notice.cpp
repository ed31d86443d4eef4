#include "dovek-cli/cmd/mcp_notice.h"

#include "dovek-mcp/manager.h"
#include "dovek-mcp/manager_snapshot.h"

namespace velmora::cmd::registry_build {

std::optional<std::string> mcp_auth_notice(std::string_view server,
                                           const dovek_mcp::manager_snapshot::ServerSnapshot& snapshot) {
  using Status = dovek_mcp::manager_snapshot::ServerStatus;
  using Managed = dovek_config::mcp::McpServerSource::ManagedConnector;
  const auto* managed = std::get_if<Managed>(&snapshot.source.value);
  if (std::holds_alternative<Status::LoginRequired>(snapshot.status.value)) {
    if (managed) return std::nullopt;
    return "MCP server `" + std::string(server) + "` requires authentication; run `velmora mcp login " +
           std::string(server) + "`";
  }
  const auto* crashed = std::get_if<Status::Crashed>(&snapshot.status.value);
  if (!crashed) return std::nullopt;
  if (managed)
    return std::string(managed->display_name.empty() ? server : std::string_view(managed->display_name)) +
           " is unavailable. Open /plugins to retry or manage your account.";
  return "MCP server `" + std::string(server) + "` unavailable: " + crashed->reason;
}

std::vector<std::string> mcp_auth_notices(const dovek_mcp::manager::McpManager& manager) {
  std::vector<std::string> notices;
  for (const auto& [name, state] : manager.snapshot())
    if (auto notice = mcp_auth_notice(name, state)) notices.push_back(std::move(*notice));
  return notices;
}

}  // namespace velmora::cmd::registry_build
