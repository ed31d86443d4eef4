/*
 * Builds the transcript lines for a proposed plan: an unshaded heading and spacer, then the plan
 * between two padding rows. The plan is cut at line feeds and rendered one line at a time as
 * markdown, and a last pass indents and shades everything from the first padding row on.
 */
#include "dovek-tui/proposed_plan.h"

#include <algorithm>

#include "dovek-tui/markdown.h"

namespace dovek_tui::app {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Indexed;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

}  // namespace

std::vector<Line> proposed_plan_lines(std::string_view plan) {
  const Style block{.bg = Color{Indexed{236}}};
  std::vector<Line> out;
  // One more line than there are line feeds, plus the heading, the spacer and two padding rows:
  // "a\nb" has one feed and needs 6.
  out.reserve(static_cast<size_t>(std::count(plan.begin(), plan.end(), '\n')) + 5);
  out.push_back(Line({Span{.text = "\u2022 ", .style = Style{.add = modifier::kDim}},
                      Span{.text = "Proposed Plan", .style = Style{.add = modifier::kBold}}}));
  out.push_back(Line({Span{.text = " ", .style = {}}}));
  const size_t body = out.size();
  out.push_back(Line({Span{.text = " ", .style = block}}));
  if (plan.empty()) {
    out.push_back(Line({Span{.text = "(empty)", .style = Style{.add = modifier::kDim | modifier::kItalic}}}));
  } else {
    // One state serves all lines, so that markdown spanning several of them can carry over; the
    // lines must be rendered in order.
    markdown::MarkdownState state;
    for (size_t pos = 0; pos <= plan.size();) {
      size_t nl = plan.find('\n', pos);
      if (nl == std::string_view::npos) nl = plan.size();
      std::string_view line = plan.substr(pos, nl - pos);
      // Only a carriage return right before a line feed belongs to the line ending; one at the
      // very end of the text stays.
      if (nl < plan.size() && line.ends_with('\r')) line.remove_suffix(1);
      // A final line feed ends the last line; it does not start an empty one.
      if (nl == plan.size() && line.empty() && pos > 0) break;
      out.push_back(markdown::render_assistant_line(line, state));
      pos = nl + 1;
    }
  }
  out.push_back(Line({Span{.text = " ", .style = block}}));
  for (size_t i = body; i < out.size(); ++i) {
    out[i].spans.insert(out[i].spans.begin(), Span{.text = "  ", .style = {}});
    out[i].style = block;
  }
  return out;
}

}  // namespace dovek_tui::app
