#pragma once

// The per-turn refresh of a signed-in account's managed connectors: before a turn, when the
// integrations may have changed, the account's connections are listed at the managed-agents
// service and the session's managed MCP servers are brought in line with them. A failure never
// touches the user's own servers; it replaces the managed set by one visible failure entry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-mcp/refresh.h"
#include "dovek-runtime/mcp.h"

namespace dovek_mcp::manager {
class McpManager;
}

namespace dovek_runtime::mcp_refresh {

using mcp::ManagedAccount;
using mcp::McpHost;

inline constexpr std::chrono::seconds kIntervalAfterSuccess{60};
inline constexpr std::chrono::seconds kIntervalAfterFailure{30};

// Immutable once made; shared by the managers it refreshes.
class ManagedRefresh final : public dovek_mcp::refresh::McpTurnRefresh,
                             public std::enable_shared_from_this<ManagedRefresh> {
 public:
  // `host`: the environment servers inherit and resolve against, and the blocking pool that
  // the listing and the server start use.
  static std::shared_ptr<ManagedRefresh> create(dovek_config::paths::Paths paths, dovek_config::Config config,
                                                std::filesystem::path cwd, std::optional<ManagedAccount> managed,
                                                McpHost host);
  ~ManagedRefresh() override;

  // The integrations epoch now.
  uint64_t epoch() const override;
  // Always a manager: the user's servers of `manager` with the managed set of `settings`'
  // organization, or with the failure entry that says why there is none.
  dovek_async::Async<dovek_mcp::manager::McpManager> refresh(
      std::shared_ptr<const dovek_mcp::manager::McpManager> manager,
      std::optional<dovek_mcp::refresh::TurnIntegrations> settings) const override;

 private:
  struct State;
  explicit ManagedRefresh(std::unique_ptr<const State> state);
  std::unique_ptr<const State> s_;
};

// `manager` with a ManagedRefresh as its turn-refresh hook when `managed` is given; unchanged
// otherwise.
dovek_mcp::manager::McpManager attach(dovek_mcp::manager::McpManager manager, dovek_config::paths::Paths paths,
                                      dovek_config::Config config, std::filesystem::path cwd,
                                      std::optional<ManagedAccount> managed, McpHost host);

// 1 to 64 bytes: segments of "a"-"z", "0"-"9" and "-", joined by single underscores.
bool is_valid_service_id(std::string_view id);

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped; at most 160 characters kept.
std::string sanitize_display_name(std::string_view name);

// "velmora_integrations", with one more "_" for as long as one of the manager's own (not
// managed) servers already has the name.
std::string failure_entry_name(const dovek_mcp::manager::McpManager& manager);

}  // namespace dovek_runtime::mcp_refresh
