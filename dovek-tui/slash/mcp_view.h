#pragma once

// Pieces of the /mcp dialog's view of one server's tools.

#include <string>
#include <vector>

namespace dovek_tui::slash::mcp_view {

// A tool as the dialog shows it: its name and the annotations the server gave it.
struct ShownTool {
  std::string name;
  bool read_only = false;
  bool read_only_hint = false;
  bool destructive_hint = false;
  bool open_world_hint = false;
};

// "read-only" (else "read-only-hint"), "destructive", "open-world", for what applies.
std::vector<std::string> annotation_labels(const ShownTool& tool);

}  // namespace dovek_tui::slash::mcp_view
