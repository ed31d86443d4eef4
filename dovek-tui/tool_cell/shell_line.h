#pragma once

// A line of a shell command as a tool cell shows it: highlighted with the shell grammar and the
// current syntax theme when asked, else plain.

#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::tool_cell {

std::vector<custom_terminal::buffer::Span> shell_line_spans(std::string_view line, bool highlight);

}  // namespace dovek_tui::tool_cell
