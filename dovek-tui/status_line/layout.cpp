/*
 * Adds up display widths and joins groups of spans into one line with a muted dot between them.
 */
#include "dovek-tui/status_line/layout.h"

#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::status_line::layout {

size_t total_width(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += text::display_width(t);
  return n;
}

custom_terminal::buffer::Line join_segments(const std::vector<std::vector<custom_terminal::buffer::Span>>& segments) {
  using namespace custom_terminal::buffer;
  Line line;
  for (const auto& segment : segments) {
    // Tests the spans gathered so far, not the position, so empty segments at the start bring no
    // leading dot.
    if (!line.spans.empty())
      line.spans.push_back(Span{.text = " \u00b7 ", .style = Style{.fg = theme::palette().muted}});
    line.spans.insert(line.spans.end(), segment.begin(), segment.end());
  }
  return line;
}

}  // namespace dovek_tui::status_line::layout
