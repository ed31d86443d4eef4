/*
 * Lists a tool's annotations as labels; an unset hint counts as false, and a firm read-only flag
 * replaces the read-only hint.
 */
#include "dovek-tui/slash/mcp_labels.h"

namespace dovek_tui::slash::mcp_view {

std::vector<std::string> annotation_labels(const Tool& tool) {
  std::vector<std::string> out;
  if (tool.read_only) out.emplace_back("read-only");
  else if (tool.read_only_hint.value_or(false)) out.emplace_back("read-only-hint");
  if (tool.destructive.value_or(false)) out.emplace_back("destructive");
  if (tool.open_world.value_or(false)) out.emplace_back("open-world");
  return out;
}

}  // namespace dovek_tui::slash::mcp_view
