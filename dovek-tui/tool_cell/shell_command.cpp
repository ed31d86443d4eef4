#include "dovek-tui/tool_cell/shell_command.h"

#include "dovek-tui/tail.h"
#include "dovek-tui/tool_cell/cell.h"

namespace dovek_tui::tool_cell {

TruncatedCell shell_command_lines(std::string_view command, std::string_view output, bool succeeded) {
  tail::OutputTail store;
  tail::append_capped(store, output);
  // A last line without a line break is a line too: `lines` and the count both take it.
  const size_t total = store.line_count + (store.partial ? 1 : 0);
  return truncated_output_hint(output_lines(command, store.lines(), succeeded, "You ran "), std::nullopt, total);
}

}  // namespace dovek_tui::tool_cell
