#include "dovek-tui/stage/text.h"

#include "dovek-tui/display/single_line.h"
#include "text/utf8.h"

namespace dovek_tui::stage {

std::string replace_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    if (dovek_tui::display::is_control_char(d.c)) out += ' ';
    else dovek_text::append_utf8(out, d.c);
    i += d.len;
  }
  return out;
}

}  // namespace dovek_tui::stage
