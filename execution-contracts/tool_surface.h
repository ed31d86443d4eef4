#pragma once

// The surface a tool call runs on, for headers that name it without the dispatch interface.

#include <cstdint>

namespace dovek_execution_contracts::dispatch {

// The surface of a call: 0 the ordinary one, 2 the computer; other values come from MCP servers.
using ToolSurface = uint8_t;
inline constexpr ToolSurface kOrdinarySurface = 0;
inline constexpr ToolSurface kComputerSurface = 2;

}  // namespace dovek_execution_contracts::dispatch
