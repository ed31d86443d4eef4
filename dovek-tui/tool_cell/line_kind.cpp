/*
 * Classifies a line purely by the text and style of its spans, so a renderer that changes the
 * glyph, the accent or the gutter must be changed together with these tests.
 */
#include "dovek-tui/tool_cell/line_kind.h"

namespace dovek_tui::tool_cell {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Rgb;
using custom_terminal::buffer::Style;

bool is_accent(const std::optional<Color>& c) {
  return c == Color{Rgb{101, 173, 219}} || c == Color{Rgb{47, 127, 179}};
}

}  // namespace

ToolLineKind line_kind(const custom_terminal::buffer::Line& line) {
  if (line.spans.size() > 2) {
    const auto& glyph = line.spans[0];
    // The glyph's whole style must match, whereas the third span needs only the accent colour and
    // the bold bit, so other modifiers there do no harm.
    const bool status =
        (glyph.text == "\u2022 " && glyph.style == Style{.fg = Color{Named::Green}, .add = modifier::kBold}) ||
        (glyph.text == "\u2718 " && glyph.style == Style{.fg = Color{Named::Red}, .add = modifier::kBold});
    const auto& third = line.spans[2];
    if (status && third.text == " " && is_accent(third.style.fg) && (third.style.add & modifier::kBold))
      return ToolLineKind::CommandHeader;
  }
  if (!line.spans.empty() && line.spans[0].text == "  \u2502 ") return ToolLineKind::CommandContinuation;
  return ToolLineKind::PlainLine;
}

}  // namespace dovek_tui::tool_cell
