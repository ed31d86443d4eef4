#pragma once

// Shared style functions of the interface: the compaction line, the menu dialog's box and rows,
// the pager header, the scheduled-automation line, path-like labels, and the functions that
// shorten texts and lines to a width.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::style {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

// The text cut to at most `limit` columns: unchanged when it fits; otherwise the graphemes that
// fit within limit - 1 columns and "…" (empty for a limit of 0). A wide character that would
// straddle the cut is left out whole.
std::string truncate_to_width(std::string_view text, size_t limit);

// The first `n` characters and "…" when the text has more than `n`; display width plays no part.
std::string truncate_with_ellipsis(std::string_view text, size_t n);

// The line cut to `width` columns: unchanged when it fits, empty for 0, else the graphemes that
// fit within width - 1 (the last kept span cut there, later spans dropped) and a dim "…"; the
// result has the default line style.
Line truncate_line(const Line& line, uint16_t width);

// "context compacted (unknown|manual|auto)", dim, for triggers 0, 1 and 2.
Line compaction_line(uint8_t trigger);

// The bordered box of a menu dialog: single-line borders on all sides in the muted colour, text
// in the text colour, an optional title in the muted colour at the top left.
struct MenuDialogBlock {
  Style style;
  Style border_style;
  Style title_style;
  std::optional<Line> title;

  // Draws the box over `area`; returns the area inside the borders.
  Rect render(Buffer& buffer, const Rect& area) const;
};
MenuDialogBlock menu_dialog_block(std::vector<Span> title);

// "→ label" in the accent colour when selected, "  label" in the text colour otherwise, at the
// area's position and at most its width.
void menu_row(Buffer& buffer, const Rect& area, bool selected, std::string_view label);

// "Velmora Transcript " and a rule to the width (from 20 columns on), cut to the width; dim.
Line pager_header_line(uint16_t width);

// "scheduled automation" dim, then " {id} · {prompt}".
Line scheduled_automation_line(std::string_view id, std::string_view prompt);

// A path-like label: the parent segments, the name in its own style, an optional number.
struct Breadcrumb {
  std::vector<std::string> parents;
  Span name;
  std::optional<uint64_t> number;
};
// "{parents joined by /}/" in grey, the name, " {number}" in grey.
std::vector<Span> breadcrumb_spans(const Breadcrumb& label);

}  // namespace dovek_tui::style
