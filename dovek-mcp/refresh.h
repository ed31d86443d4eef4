#pragma once

// The per-turn refresh hook of managed connectors that a manager carries; the runtime
// implements it (the assembly operations are McpManager's).

#include <cstdint>

#include "async/fwd.h"

namespace dovek_mcp::refresh {

class McpTurnRefresh {
 public:
  virtual ~McpTurnRefresh() = default;
  virtual uint64_t epoch() const = 0;
  virtual dovek_async::Async<void> refresh() const = 0;
};

}  // namespace dovek_mcp::refresh
