#include "dovek-tui/slash/mcp_view.h"

namespace dovek_tui::slash::mcp_view {

std::vector<std::string> annotation_labels(const ShownTool& tool) {
  std::vector<std::string> out;
  if (tool.read_only) out.emplace_back("read-only");
  else if (tool.read_only_hint) out.emplace_back("read-only-hint");
  if (tool.destructive_hint) out.emplace_back("destructive");
  if (tool.open_world_hint) out.emplace_back("open-world");
  return out;
}

}  // namespace dovek_tui::slash::mcp_view
