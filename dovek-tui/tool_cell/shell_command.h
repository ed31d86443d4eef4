#pragma once

// The cell of a shell command the user ran from the composer, or that a watched background task
// reported: "You ran {command}" and the command's output, kept within the output store's bounds.

#include <string_view>

#include "dovek-tui/tool_cell/truncate.h"

namespace dovek_tui::tool_cell {

TruncatedCell shell_command_lines(std::string_view command, std::string_view output, bool succeeded);

}  // namespace dovek_tui::tool_cell
