/*
 * Gives the column width of a character from fixed code point ranges and sums it over decoded
 * UTF-8 text, so "a" followed by U+4F60 takes three columns.
 */
#include "dovek-tui/custom_terminal/width.h"

#include "text/utf8.h"

namespace dovek_tui::custom_terminal::width {

int char_width(char32_t c) {
  // Control characters take this shortcut too and count as one column.
  if (c < 0x300) return 1;
  if ((c >= 0x300 && c <= 0x36F) || c == 0x200B || c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
      (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x20D0 && c <= 0x20FF))
    return 0;
  // U+303F lies inside a wide block but is left out of it, so it falls through to one column.
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) || (c >= 0xAC00 && c <= 0xD7A3) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
      (c >= 0x20000 && c <= 0x3FFFD))
    return 2;
  return 1;
}

size_t display_width(std::string_view text) {
  size_t total = 0;
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    total += static_cast<size_t>(char_width(d.c));
    i += d.len;
  }
  return total;
}

}  // namespace dovek_tui::custom_terminal::width
