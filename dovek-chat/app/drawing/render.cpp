/*
 * Fits a styled line to a cell width in two passes: the first measures the whole line to learn
 * whether an ellipsis is needed, the second copies graphemes until the budget runs out.
 */
#include "dovek-chat/app/drawing/render.h"

#include "dovek-tui/display/single_line.h"
#include "dovek-tui/text/width.h"
#include "text/utf8.h"

namespace dovek_chat::app::drawing::render {

namespace {

bool has_control(std::string_view g) {
  for (size_t i = 0; i < g.size();) {
    auto d = dovek_text::decode(g, i);
    if (dovek_tui::display::is_control_char(d.c)) return true;
    i += d.len;
  }
  return false;
}

}  // namespace

dovek_tui::custom_terminal::buffer::Line truncate_line_to_width(dovek_tui::custom_terminal::buffer::Line line,
                                                                uint16_t width) {
  using dovek_tui::custom_terminal::buffer::Span;
  size_t total = 0;
  for (const auto& s : line.spans) total += dovek_tui::text::display_width(s.text);
  const bool cut_needed = total > width;
  // An overlong line gives up one cell for the ellipsis: "abcdef" at width 4 has a budget of 3 and
  // ends as "abc" plus the ellipsis. Width 0 has no cell to give.
  size_t budget = cut_needed && width > 0 ? width - 1u : width;
  bool cut = false;
  for (auto& span : line.spans) {
    if (cut) {
      span.text.clear();
      continue;
    }
    std::string kept;
    dovek_tui::text::GraphemeIterator it(span.text);
    for (auto g = it.next(); !g.empty(); g = it.next()) {
      std::string_view shown = has_control(g) ? std::string_view(" ") : g;
      size_t w = dovek_tui::text::grapheme_width(shown);
      // A wide character is not split: with 1 cell left, one of width 2 ends the copy.
      if (w > budget) {
        cut = true;
        break;
      }
      budget -= w;
      kept += shown;
    }
    span.text = std::move(kept);
  }
  if (width != 0 && cut_needed) line.spans.push_back(Span{.text = "\u2026", .style = {}});
  return line;
}

}  // namespace dovek_chat::app::drawing::render
