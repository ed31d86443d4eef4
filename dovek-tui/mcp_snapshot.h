#pragma once

// What the /mcp dialog draws: the shown servers and how their discovery went. The chat's tools
// mirror (dovek-chat/session/tools.h) hands it out under these names.

#include <cstdint>
#include <string>
#include <vector>

#include "dovek-tui/slash/mcp_view.h"

namespace dovek_tui::server_session::tools {

enum class McpDialogStatusKind : uint8_t { Discovering, Loaded, Failed, Unsupported };
struct McpDialogStatus {
  McpDialogStatusKind kind = McpDialogStatusKind::Discovering;
  std::string message;  // for Failed
  friend bool operator==(const McpDialogStatus&, const McpDialogStatus&) = default;
};

// What the /mcp dialog reads.
struct McpDialogSnapshot {
  std::vector<slash::mcp_view::ShownServer> servers;
  McpDialogStatus status;
  uint64_t version = 0;
  uint32_t hidden_servers = 0;
  uint32_t hidden_connections = 0;
};

}  // namespace dovek_tui::server_session::tools
