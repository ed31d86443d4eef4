#pragma once

// What a live session tells its clients about its tools: how many its turns can use and, for its
// MCP servers, each server's state and tools, kept with a revision that moves only when the
// report changes. Also the operations that change the tool set of a loaded session: MCP
// discovery at load, a client's reload, the computer-use refresh of a tools read, and the task
// that re-reports the tools whenever the MCP state changes.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/task.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/dispatch.h"

namespace dovek_mcp::manager {
class McpManager;
}

namespace dovek_desktop {
class DesktopServices;
}

namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::tools {

inline constexpr const char* kMcpUnavailable =
    "This machine's MCP configuration could not be used, so this session has no MCP servers";
inline constexpr const char* kReloadFailed = "This session's MCP servers could not be reloaded";
inline constexpr const char* kComputerConfig = "Could not read the computer-use configuration";
inline constexpr size_t kMaxServersBytes = 524'288;
inline constexpr size_t kMaxDescriptionBytes = 2048;

// The server list of a ready manager, then the computer-use entry (the state of `desktop`'s
// server; disabled without desktop services), kept under the size limit.
dovek_protocol::v1::McpServers server_list(const dovek_mcp::manager::McpManager& manager,
                                           const std::filesystem::path& state_root,
                                           const dovek_desktop::DesktopServices* desktop = nullptr);
// Where a server reached over HTTP lives, as its entry shows it: the URL's scheme, "://" and its
// host, with ":" and the port when the URL names one other than the scheme's default; nothing
// for a URL that does not parse or has no host.
std::optional<std::string> http_origin(std::string_view url);
// The parameters of an input schema, in name order.
std::vector<dovek_protocol::v1::McpToolParameter> parameters(const dovek_formats::json::Value& schema);
// Drops the biggest tool lists first until the list encodes to at most `limit` bytes.
void fit_servers(dovek_protocol::v1::McpServers& servers, size_t limit = kMaxServersBytes);

// The current report, kept when it differs from the last. Reports are made one at a time and
// kept on the session's loop.
[[nodiscard]] dovek_async::Async<dovek_protocol::v1::ThreadTools> report_tools(
    std::shared_ptr<const LiveSession> session);
// The kept report, else a new one.
[[nodiscard]] dovek_async::Async<dovek_protocol::v1::ThreadTools> current_tools(
    std::shared_ptr<const LiveSession> session);

// What runs once a discovery has composed the session's tool set (the warm-up), given the set and
// the task of its prewarm; none: nothing.
using WarmUp = std::function<void(std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>,
                                  dovek_async::TaskHandle<void> prewarm)>;

// Starts the MCP discovery task and the task that re-reports the tools to the subscribers;
// returns at once.
void discover_mcp(const std::shared_ptr<const LiveSession>& session, WarmUp warm_up = {});

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadTools, dovek_protocol::v1::Error>> reload_mcp(
    std::shared_ptr<const LiveSession> session, dovek_protocol::v1::ThreadMcpReloadRequest request);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadTools, dovek_protocol::v1::Error>>
refresh_computer_tools(std::shared_ptr<const LiveSession> session, dovek_protocol::v1::ThreadToolsReadRequest request);

}  // namespace dovek_app_server::live::tools
