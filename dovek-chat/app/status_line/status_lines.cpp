/*
 * Joins the spans of each line into one string, tests it against the three marker forms, and
 * overwrites a matching line with a single new span, so a marker split across several spans is
 * still found.
 */
#include "dovek-chat/app/status_line/status_lines.h"

#include <optional>
#include <string>

#include "dovek-tui/viewport.h"
#include "text/utf8.h"

namespace dovek_chat::app::status_line::viewport {

using dovek_tui::app::viewport::Line;

namespace {

// The inner text of a marker, or none.
std::optional<std::string_view> marker_inner(std::string_view t) {
  if (t == "[killed by signal]") return t.substr(1, t.size() - 2);
  // "()" passes with an empty inner text, which is not the same as no match: that line becomes a
  // bare bullet.
  if (t.starts_with("(") && t.ends_with(")") && dovek_text::char_count(t) >= 2) return t.substr(1, t.size() - 2);
  // "[exit code: 1]" loses one byte at each end and is shown as "• exit code: 1".
  if (t.starts_with("[exit code:") && t.ends_with("]") && t.size() > 10) return t.substr(1, t.size() - 2);
  return std::nullopt;
}

}  // namespace

void restyle_status_lines(std::vector<dovek_tui::custom_terminal::buffer::Line>& lines) {
  using namespace dovek_tui::custom_terminal::buffer;
  for (auto& line : lines) {
    std::string text;
    for (const auto& s : line.spans) text += s.text;
    auto inner = marker_inner(text);
    if (!inner) continue;
    line = Line({Span{.text = "\u2022 " + std::string(*inner), .style = Style{.add = modifier::kDim}}});
  }
}

}  // namespace dovek_chat::app::status_line::viewport
