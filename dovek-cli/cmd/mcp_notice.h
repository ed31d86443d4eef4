#pragma once

// The line a run prints about an MCP server whose tools it goes without.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_mcp::manager {
class McpManager;
}
namespace dovek_mcp::manager_snapshot {
struct ServerSnapshot;
}

namespace velmora::cmd::registry_build {

// "MCP server `{}` requires authentication; run `velmora mcp login {}`" for a server that needs
// a sign-in, "MCP server `{}` unavailable: {}" for one that failed, "{} is unavailable. Open
// /plugins to retry or manage your account." for a failed managed connector; none otherwise
// (a managed connector's sign-in is the plugin flow's).
std::optional<std::string> mcp_auth_notice(std::string_view server,
                                           const dovek_mcp::manager_snapshot::ServerSnapshot& snapshot);

// The notices of every server of `manager`, in its snapshot's order.
std::vector<std::string> mcp_auth_notices(const dovek_mcp::manager::McpManager& manager);

}  // namespace velmora::cmd::registry_build
