/*
 * Joins the words of a text with single spaces in one pass, giving up as soon as the result passes
 * the limit.
 */
#include "dovek-tui/display/single_line.h"

#include "text/utf8.h"

namespace dovek_tui::display {

std::optional<std::string> single_line(std::string_view text, size_t limit) {
  std::string out;
  size_t count = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    i += d.len;
    if (dovek_text::is_white_space(d.c) || is_control_char(d.c)) {
      in_word = false;
      continue;
    }
    // The space is added when the next word starts, so blanks at either end leave none. It counts
    // too: "a b" needs a limit of 3.
    if (!in_word && count > 0) {
      out += ' ';
      ++count;
    }
    in_word = true;
    dovek_text::append_utf8(out, d.c);
    if (++count > limit) return std::nullopt;
  }
  return out;
}

}  // namespace dovek_tui::display
