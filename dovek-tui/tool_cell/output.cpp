/*
 * Builds the lines of an output block and measures such a block again inside a list of rendered
 * lines. Both directions rely on the same prefixes and on dim text, so a line built with another
 * style is not recognised as part of a block.
 */
#include "dovek-tui/tool_cell/output.h"

#include <algorithm>

namespace dovek_tui::tool_cell::output {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Span;

constexpr std::string_view kBranch = "  \u2514 ";
constexpr std::string_view kIndent = "    ";

bool is_dim(const Style& s) { return s == Style{.add = modifier::kDim}; }

bool is_first_line(const Line& l) {
  return l.spans.size() == 2 && l.spans[0].text == kBranch && is_dim(l.spans[0].style) && is_dim(l.spans[1].style);
}

bool is_output_line(const Line& l) {
  return l.spans.size() == 2 && l.spans[0].text == kIndent && l.spans[0].style.add == 0 && is_dim(l.spans[1].style);
}

// The count must stand alone in the third span, as digits only.
bool is_hint_line(const Line& l) {
  if (l.spans.size() != 4 || l.spans[0].text != kIndent || l.spans[0].style.add != 0) return false;
  const auto& n = l.spans[2].text;
  return l.spans[1].text == "\u2026 +" && !n.empty() &&
         std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         (l.spans[3].text == " lines (ctrl + t to view transcript)" ||
          l.spans[3].text == " line (ctrl + t to view transcript)");
}

}  // namespace

Line output_line(bool first, std::string_view text, const Style& style) {
  Span prefix = first ? Span{.text = std::string(kBranch), .style = Style{.add = modifier::kDim}}
                      : Span{.text = std::string(kIndent), .style = {}};
  return Line({std::move(prefix), Span{.text = std::string(text), .style = style}});
}

// Gives 0 past the end or when the start is not a branch line. A branch line, two indented lines
// and a hint give 4; a second branch line ends the block.
size_t output_block_len(const std::vector<Line>& lines, size_t start) {
  if (start >= lines.size() || !is_first_line(lines[start])) return 0;
  size_t n = 1;
  while (start + n < lines.size() && (is_output_line(lines[start + n]) || is_hint_line(lines[start + n]))) ++n;
  return n;
}

}  // namespace dovek_tui::tool_cell::output
