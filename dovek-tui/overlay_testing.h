/*
 * Lets tests check dialogs without a terminal: a drawn buffer becomes plain strings to compare,
 * and key presses are built by hand to feed in.
 */
#pragma once

// The text of a buffer's rows, trailing blanks dropped, for the dialog and overlay tests.

#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_tui::overlay_testing {

inline std::vector<std::string> rows_of(const custom_terminal::buffer::Buffer& b) {
  std::vector<std::string> out;
  // Counts from the area's own origin, so a buffer that does not start at 0, 0 works too.
  for (uint16_t y = b.area().y; y < b.area().bottom(); ++y) {
    std::string row;
    // Cells marked skip add nothing, so a string can hold fewer symbols than the row has columns.
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x)
      if (!b.at(x, y).skip) row += b.at(x, y).symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

inline custom_terminal::input::Key key(custom_terminal::input::KeyCode code, uint8_t modifiers = 0) {
  return custom_terminal::input::Key{.code = code, .ch = 0, .number = 0, .modifiers = modifiers};
}
inline custom_terminal::input::Key ch(char32_t c, uint8_t modifiers = 0) {
  return custom_terminal::input::Key{
      .code = custom_terminal::input::KeyCode::Char, .ch = c, .number = 0, .modifiers = modifiers};
}

}  // namespace dovek_tui::overlay_testing
