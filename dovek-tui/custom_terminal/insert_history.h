#pragma once

// Finished transcript lines written into the normal screen above the inline viewport, from where
// the terminal's own scrollback keeps them, without disturbing the viewport.

#include <cstdint>
#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_tui::custom_terminal::insert_history {

using buffer::Line;
using terminal::IoResult;
using terminal::Terminal;

// DECSTBM: rows `top` to `bottom`, 1-based.
struct SetScrollRegion {
  uint16_t top, bottom;
  void append_to(std::string& out) const;
};

// Writes the lines, in order, above the viewport; afterwards the cursor is back where it was and
// `viewport_area` says where the viewport now is.
[[nodiscard]] IoResult insert_history_lines(Terminal& terminal, const std::vector<Line>& lines);

// Writes one physical row (a one-row buffer) on the top screen row.
[[nodiscard]] IoResult write_history_row(Terminal& terminal, const terminal::Buffer& row);

// The screen rows of the lines at `width` columns, each a one-row buffer at row 0.
std::vector<terminal::Buffer> physical_rows(const std::vector<Line>& lines, uint16_t width);

// Appends one line as text, its spans' styles patched with the line style, ending in a reset;
// without `colour`, only the styles' other attributes. Span text is stripped of terminal controls
// first.
void append_history_line(std::string& out, const Line& line, bool colour);

}  // namespace dovek_tui::custom_terminal::insert_history
