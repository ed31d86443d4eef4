#pragma once

// The MCP servers of one session: one state per server, the tool entries of the servers whose
// tools are known, and the lookups the dispatcher makes. A manager never changes once built;
// what changes builds a new one. Live details sit behind shared handles inside the states.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "config/mcp.h"
#include "dovek-mcp/client/error.h"
#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/manager_snapshot.h"
#include "dovek-mcp/oauth.h"
#include "env/environment.h"
#include "execution-contracts/cancel.h"
#include "formats/json_value.h"

namespace dovek_mcp::client {
class RmcpClient;
struct Connected;
}  // namespace dovek_mcp::client
namespace dovek_mcp::connection {
class ServerRuntime;
class LazyServerRuntime;
}  // namespace dovek_mcp::connection
namespace dovek_mcp::refresh {
class McpTurnRefresh;
}

namespace dovek_mcp::manager {

using client::error::McpError;
using dovek_config::mcp::ResolvedMcpServerConfig;

struct ToolEntry {
  std::string name;
  std::string qualified_name;  // "mcp__<server>__<name>"
  std::string model_description;
  dovek_formats::json::Value input_schema;
  std::string description;
  std::optional<std::string> title;
  std::optional<bool> read_only_hint, destructive_hint, open_world_hint;
};

struct ToolSnapshot {
  std::string name, qualified_name, description;
  std::optional<std::string> title;
  std::optional<bool> read_only_hint, destructive_hint, open_world_hint;
  dovek_formats::json::Value input_schema;
  bool configured_read_only = false;
};

// The display record of a server that cannot run.
struct CrashedServerConfig {
  std::vector<std::string> read_only_tools;
  dovek_config::mcp::McpServerSource source;
  manager_snapshot::TransportSummary transport;
  dovek_config::mcp::McpServerCapability capability = dovek_config::mcp::McpServerCapability::generic;
  dovek_config::mcp::McpServerTransport transport_kind = dovek_config::mcp::McpServerTransport::stdio;

  static CrashedServerConfig from_unavailable(const dovek_config::mcp::InvalidMcpServer& s);
  static CrashedServerConfig from_disabled(const dovek_config::mcp::DisabledMcpServer& s);
  static CrashedServerConfig from_config(const ResolvedMcpServerConfig& cfg);
};

struct ServerState {
  struct Running {
    std::shared_ptr<connection::ServerRuntime> runtime;
    std::vector<ToolEntry> tools;
    ResolvedMcpServerConfig config;
  };
  struct Lazy {
    std::shared_ptr<connection::LazyServerRuntime> runtime;
    std::vector<ToolEntry> tools;
    ResolvedMcpServerConfig config;
  };
  struct NeedsAuth {
    ResolvedMcpServerConfig config;
  };
  struct Failed {
    std::chrono::system_clock::time_point at;
    std::string reason;
    CrashedServerConfig info;
  };
  struct Disabled {
    CrashedServerConfig info;
  };
  // Built, copied and moved in manager.cpp only, so that users do not instantiate the variant.
  ServerState(Running v);
  ServerState(Lazy v);
  ServerState(NeedsAuth v);
  ServerState(Failed v);
  ServerState(Disabled v);
  ServerState(const ServerState&);
  ServerState(ServerState&&) noexcept;
  ServerState& operator=(const ServerState&);
  ServerState& operator=(ServerState&&) noexcept;
  ~ServerState();

  std::variant<Running, Lazy, NeedsAuth, Failed, Disabled> value;
};

struct ServerLookup {
  enum class Kind : uint8_t { Running, Lazy, NeedsAuth, Failed, Disabled, UnknownServer, UnknownTool };
  Kind kind = Kind::UnknownServer;
  const ResolvedMcpServerConfig* config = nullptr;  // Running, Lazy, NeedsAuth, UnknownTool
  const CrashedServerConfig* info = nullptr;        // Failed
};

// Where servers start: the MCP log folder, the session's working folder, the environment the
// children inherit from, and the blocking pool.
struct StartContext {
  std::filesystem::path log_dir;
  std::filesystem::path working_dir;
  dovek_env::Environment program_env;
  std::shared_ptr<const dovek_async::Executor> blocking;
};

// What a turn refresh recorded in the manager it made.
struct TurnRefreshRecord {
  std::optional<std::string> organization;
  uint64_t epoch = 0;
  std::chrono::steady_clock::time_point due;
};

class McpManager {
 public:
  McpManager();
  McpManager(const McpManager&);
  McpManager(McpManager&&) noexcept;
  McpManager& operator=(const McpManager&);
  McpManager& operator=(McpManager&&) noexcept;
  ~McpManager();

  std::map<std::string, ServerState> servers;
  std::shared_ptr<refresh::McpTurnRefresh> refresh;
  // None until a turn refresh made this manager.
  std::optional<TurnRefreshRecord> last_refresh;

  ServerLookup resolve(std::string_view server, std::string_view tool) const;
  std::vector<ToolSnapshot> tool_snapshots(std::string_view server) const;
  // Never waits: a lazy server being started reports as ready.
  std::map<std::string, manager_snapshot::ServerSnapshot> snapshot() const;

  [[nodiscard]] dovek_async::Async<std::expected<dovek_formats::json::Value, McpError>> call_tool(
      std::string server, std::string tool, dovek_formats::json::Value args,
      dovek_execution_contracts::cancel::CancelToken cancel) const;

  // Assembly of a new manager for the per-turn refresh of managed connectors.
  McpManager without_managed() const;
  McpManager take_reusable_managed(std::map<std::string, ResolvedMcpServerConfig>& wanted) const;
  McpManager merged(McpManager other) &&;
  McpManager replace_managed(McpManager managed) const;

  // The session's MCP start-up: every enabled server connected in a task of its own, the
  // built-in browser server kept lazy, the others recorded as they are.
  static dovek_async::Async<McpManager> start_session_servers(dovek_config::mcp::ResolvedMcpServers resolved,
                                                              std::map<std::string, ResolvedMcpServerConfig> needs_auth,
                                                              StartContext ctx, DiscoveryAuth auth);
};

using ConnectOutcome = std::expected<client::Connected, McpError>;

ServerState state_from_outcome(const std::string& server, ResolvedMcpServerConfig config, ConnectOutcome outcome,
                               const StartContext& ctx, connection::ConnectionAuth auth);
ServerState lazy_builtin_browser_state(const std::string& server, ResolvedMcpServerConfig config,
                                       const StartContext& ctx);
std::vector<ToolEntry> tool_entries(const std::string& server, const ResolvedMcpServerConfig& config,
                                    std::vector<client::Tool> tools);

}  // namespace dovek_mcp::manager
