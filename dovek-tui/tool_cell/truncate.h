#pragma once

// A finished tool cell shortened for the scrollback: each output block of three or more lines
// keeps its first two and a hint of how many more the transcript view holds.

#include <cstddef>
#include <optional>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::tool_cell {

using custom_terminal::buffer::Line;

struct TruncatedCell {
  std::vector<Line> lines;
  std::optional<std::vector<Line>> pager_lines;  // the full cell for the transcript view
};

// `compact` shortened; its pager lines are `full` when given, else `compact` itself when
// anything was cut. `total` is the output's full line count, when it is larger than a block's.
TruncatedCell truncated_output_hint(const std::vector<Line>& compact, const std::optional<std::vector<Line>>& full,
                                    size_t total);

}  // namespace dovek_tui::tool_cell
