#pragma once

// Measuring the status line's texts.

#include <cstddef>
#include <string>
#include <vector>

namespace dovek_tui::status_line::layout {

// The display widths of all the texts, added up.
size_t total_width(const std::vector<std::string>& texts);

}  // namespace dovek_tui::status_line::layout
