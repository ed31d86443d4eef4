#pragma once

// Terminal column widths, in the one place the drawing layer asks for them. A stand-in until
// the interface's Unicode-aware width and grapheme functions arrive: East Asian wide and emoji
// blocks take two columns, combining marks and joiners none, everything else one.

#include <cstddef>
#include <string_view>

namespace dovek_tui::custom_terminal::width {

// Columns of one character: 0, 1 or 2.
int char_width(char32_t c);
// Columns of a text, each character by `char_width`.
size_t display_width(std::string_view text);

}  // namespace dovek_tui::custom_terminal::width
