#include "dovek-tui/style.h"

#include "dovek-tui/text/width.h"
#include "text/utf8.h"

namespace dovek_tui::style {

namespace {
constexpr std::string_view kEllipsis = "\u2026";
}

std::string truncate_to_width(std::string_view text, size_t limit) {
  if (text::display_width(text) <= limit) return std::string(text);
  if (limit == 0) return {};
  std::string out;
  size_t used = 0;
  text::GraphemeIterator it(text);
  for (auto g = it.next(); !g.empty(); g = it.next()) {
    size_t w = text::grapheme_width(g);
    if (used + w > limit - 1) break;
    used += w;
    out += g;
  }
  out += kEllipsis;
  return out;
}

std::string truncate_with_ellipsis(std::string_view text, size_t n) {
  if (dovek_text::char_count(text) <= n) return std::string(text);
  std::string out(dovek_text::first_chars(text, n));
  out += kEllipsis;
  return out;
}

}  // namespace dovek_tui::style
