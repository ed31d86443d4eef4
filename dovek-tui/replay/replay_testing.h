#pragma once

// Test helpers for replayed transcripts: a transcript's lines as the screen shows them at a width
// (laid out for the scrollback, cut into rows, styles as SGR sequences like `capture-pane -e`).

#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/terminal.h"
#include "dovek-tui/scrollback.h"

namespace dovek_tui::replay::testing {

inline std::string screen_rows(const std::vector<custom_terminal::buffer::Line>& lines, uint16_t width) {
  using custom_terminal::buffer::Color;
  using custom_terminal::buffer::Modifiers;
  std::string out;
  for (const auto& line : scrollback::render_cell_lines(lines, width, /*scrollback=*/true)) {
    for (const auto& row : scrollback::covered::physical_rows(line, width)) {
      std::string text;
      Modifiers mods = 0;
      Color fg, bg;
      size_t trimmed = 0;  // the row's length up to its last non-blank or styled cell
      for (uint16_t x = 0; x < row.area().width; ++x) {
        const auto& cell = row.at(x, 0);
        if (cell.skip) continue;
        if (cell.modifiers != mods) {
          custom_terminal::terminal::append_modifier_change(text, mods, cell.modifiers);
          mods = cell.modifiers;
        }
        if (cell.fg != fg || cell.bg != bg) {
          custom_terminal::terminal::append_colors(text, cell.fg, cell.bg);
          fg = cell.fg;
          bg = cell.bg;
        }
        text += cell.symbol;
        if (cell.symbol != " " || cell.bg.index() != 0 || cell.modifiers != 0) trimmed = text.size();
      }
      text.resize(trimmed);
      if (mods != 0 || fg.index() != 0 || bg.index() != 0) text += "\x1b[0m";
      out += text + "\n";
    }
  }
  return out;
}

}  // namespace dovek_tui::replay::testing
