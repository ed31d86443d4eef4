#pragma once

// Measuring and joining the status line's texts.

#include <cstddef>
#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::status_line::layout {

// The display widths of all the texts, added up.
size_t total_width(const std::vector<std::string>& texts);

// The segments' spans in order, " · " in the muted grey between two segments.
custom_terminal::buffer::Line join_segments(const std::vector<std::vector<custom_terminal::buffer::Span>>& segments);

}  // namespace dovek_tui::status_line::layout
