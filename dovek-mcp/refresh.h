#pragma once

// The per-turn refresh hook of managed connectors that a manager carries; the runtime
// implements it (the assembly operations are McpManager's).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"

namespace dovek_mcp::manager {
class McpManager;
}

namespace dovek_mcp::refresh {

// The integrations settings that apply to a turn: the organization whose managed connectors it
// may use and where their connections are listed.
struct TurnIntegrations {
  std::optional<std::string> organization;
  std::optional<std::string> connections_url;
};

class McpTurnRefresh {
 public:
  virtual ~McpTurnRefresh() = default;
  // Changes whenever the set of managed connectors may have changed (a plugin installed or
  // removed); a manager refreshed under another epoch is out of date.
  virtual uint64_t epoch() const = 0;
  // A new manager: the user's servers of `manager` with the managed connectors of `settings`'
  // organization, recording the organization, the epoch read at the start and when the next
  // refresh is due. Failures become entries of the new manager, never errors.
  virtual dovek_async::Async<manager::McpManager> refresh(std::shared_ptr<const manager::McpManager> manager,
                                                          std::optional<TurnIntegrations> settings) const = 0;
};

}  // namespace dovek_mcp::refresh
