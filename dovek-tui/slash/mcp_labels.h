#pragma once

// The labels the /mcp dialog's tool view shows for an MCP tool's annotations.

#include <string>
#include <vector>

#include "dovek-tui/slash/mcp_view.h"

namespace dovek_tui::slash::mcp_view {

// "read-only" (else "read-only-hint"), "destructive", "open-world", for what applies, in this
// order.
std::vector<std::string> annotation_labels(const Tool& tool);

}  // namespace dovek_tui::slash::mcp_view
