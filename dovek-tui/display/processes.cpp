/*
 * Shortens process text to a fixed number of characters and blanks its control characters,
 * decoding one character at a time.
 */
#include "dovek-tui/display/processes.h"

#include <algorithm>

#include "dovek-tui/display/single_line.h"
#include "text/utf8.h"

namespace dovek_tui::display::processes {

std::string sanitize_process_text(std::string_view text) {
  std::string out;
  // A character takes at most 4 bytes in UTF-8, and the ellipsis takes 3.
  out.reserve(std::min(text.size(), kMaxProcessTextChars * 4) + 3);
  size_t i = 0;
  size_t chars = 0;
  while (i < text.size() && chars < kMaxProcessTextChars) {
    auto d = dovek_text::decode(text, i);
    dovek_text::append_utf8(out, is_control_char(d.c) ? U' ' : d.c);
    i += d.len;
    ++chars;
  }
  // Input left over means the loop stopped at the limit; text of exactly 240 characters gets no
  // ellipsis.
  if (i < text.size()) out += "…";
  return out;
}

}  // namespace dovek_tui::display::processes
