#pragma once

// A session's MCP start-up: the discovery-time OAuth refresh of the remote servers, then every
// server connected concurrently into a new manager.

#include <filesystem>
#include <map>
#include <string>

#include "async/fwd.h"
#include "dovek-mcp/manager.h"

namespace dovek_mcp::oauth {

// What the discovery-time refresh made of the OAuth servers. The servers that need a login or
// whose refresh failed are taken out of the resolved set.
struct DiscoveryPrep {
  manager::DiscoveryAuth auth;
  std::map<std::string, dovek_config::mcp::ResolvedMcpServerConfig> needs_login;
  std::map<std::string, dovek_config::mcp::ResolvedMcpServerConfig> failed;
};

inline constexpr std::string_view kRefreshFailedReason = "OAuth refresh failed; retry later";

dovek_async::Async<DiscoveryPrep> refresh(dovek_config::mcp::ResolvedMcpServers& resolved,
                                          std::filesystem::path state_root, std::string issuer,
                                          dovek_async::Executor blocking);

}  // namespace dovek_mcp::oauth

namespace dovek_mcp::manager {

// The OAuth refresh, then start_session_servers, with servers whose refresh failed recorded as
// failed with the refresh's reason.
dovek_async::Async<McpManager> discover_servers(dovek_config::mcp::ResolvedMcpServers resolved,
                                                std::filesystem::path state_root, std::string issuer, StartContext ctx);

}  // namespace dovek_mcp::manager
