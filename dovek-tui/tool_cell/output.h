#pragma once

// The lines of a tool's output block under its header: a first line behind the branch marker,
// further lines indented, possibly a hint that lines were left out.

#include <cstddef>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::tool_cell::output {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Style;

// "  └ " dim (first line) or four spaces, then the text in the style.
Line output_line(bool first, std::string_view text, const Style& style);

// The number of lines of the output block that starts at `lines[start]`; 0 when that line does
// not start one.
size_t output_block_len(const std::vector<Line>& lines, size_t start);

}  // namespace dovek_tui::tool_cell::output
