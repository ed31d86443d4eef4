/*
 * Draws dialogs and list overlays straight into a cell buffer, keeping no state between calls.
 * Each renderer takes its area, splits it into rows from the top and the bottom, and leaves out
 * the parts that do not fit. Coordinates are unsigned 16-bit, so sizes are checked or clamped
 * before a subtraction that could wrap round. The toggle dialog's height function and its renderer
 * share one row layout and must change together.
 */
#include "dovek-tui/overlay_render.h"

#include <algorithm>

#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/text/wrap.h"
#include "dovek-tui/theme.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace dovek_tui::overlay_render {

namespace {

using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

// Wraps each newline-separated piece on its own and keeps blank ones as empty rows: "a\n\nb" gives
// "a", "" and "b". The loop also runs with start at the end of the text, so empty text gives one
// empty row and a trailing newline adds one.
std::vector<std::string> wrapped_paragraphs(std::string_view text, uint16_t width) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const auto piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto lines = text::plain_lines(piece, width);
    if (lines.empty()) out.emplace_back();
    for (auto line : lines) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

void render_rename_dialog(const Rect& area, Buffer& buffer, std::string_view text, size_t cursor,
                          std::optional<std::string_view> message) {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  const Style normal{.fg = pal.text};
  Rect inner = style::menu_dialog_block({Span{.text = " Rename session ", .style = {}}}).render(buffer, area);
  if (inner.empty()) return;
  // Takes one padding row off the top and one off the bottom. A single row is kept whole, since 1
  // - 2 would wrap round; two rows leave nothing, and the next check returns.
  if (inner.height > 1)
    inner = Rect{.x = inner.x,
                 .y = static_cast<uint16_t>(inner.y + 1),
                 .width = inner.width,
                 .height = static_cast<uint16_t>(inner.height - 2)};
  if (inner.empty()) return;
  cursor = std::min(cursor, text.size());
  // Scrolled so that the cursor stays inside the row: the first character boundary from which the
  // text up to the cursor is narrower than the row. That width only shrinks as the start moves
  // on, so a search by halves finds it, where a scan measured the rest of a long name anew at
  // every character.
  auto fits_from = [&](size_t at) { return text::display_width(text.substr(at, cursor - at)) < inner.width; };
  size_t low = 0, high = cursor;  // fits_from(floor(high)) holds: nothing is narrower than a row
  while (low < high) {
    // Twelve wide characters of 3 bytes before the cursor (36) in a row of 20 columns: 18 and 9
    // fit, 4 and 7 do not, nor does 8, so the start is byte 9 and 18 columns remain. Ten
    // characters would fill all 20 and leave no cell for the cursor.
    const size_t mid = low + (high - low) / 2;
    if (fits_from(dovek_text::floor_char_boundary(text, mid))) high = mid;
    else low = mid + 1;
  }
  const size_t start = dovek_text::floor_char_boundary(text, low);
  buffer.set_stringn(inner.x, inner.y, text.substr(start), inner.width, normal);
  const size_t cursor_col = text::display_width(text.substr(start, cursor - start));
  if (cursor_col < inner.width) {
    // With the cursor at the end of the text this is the blank cell after the last character.
    auto& cell = buffer.at(static_cast<uint16_t>(inner.x + cursor_col), inner.y);
    cell.fg = pal.text;
    cell.modifiers |= modifier::kReversed;
  }
  // The name has the first claim on space: the message needs a second row, and the hint a third.
  if (inner.height >= 2 && message) buffer.set_stringn(inner.x, inner.y + 1u, *message, inner.width, normal);
  if (inner.height >= 3) buffer.set_stringn(inner.x, inner.bottom() - 1u, kRenameHint, inner.width, normal);
}

void render_toggle_dialog(const Rect& area, Buffer& buffer, const ToggleDialog& dialog) {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  const Style normal{.fg = pal.text};
  const Rect box = style::menu_dialog_block({Span{.text = " " + dialog.label + " ", .style = {}}}).render(buffer, area);
  // Half the width caps the margin, so taking it off twice cannot go below zero: 3 columns get a
  // margin of 1 and keep 1.
  const auto margin = static_cast<uint16_t>(std::min<uint16_t>(2, box.width / 2));
  const Rect inner{.x = static_cast<uint16_t>(box.x + margin),
                   .y = box.y,
                   .width = static_cast<uint16_t>(box.width - 2 * margin),
                   .height = box.height};
  if (inner.empty()) return;
  // The value stands fourth from the bottom, or on the first row when there are fewer than four.
  // Eight inner rows put it on row 4 and the hint on row 7.
  const uint16_t value_row = inner.height >= 4 ? static_cast<uint16_t>(inner.height - 4) : 0;
  // Stripped before wrapping, so control sequences neither reach the cells nor count towards the
  // row widths.
  const std::string body = dovek_text::strip_terminal_controls(dialog.body);
  const auto lines = wrapped_paragraphs(body, inner.width);
  // Stops one row early to keep the row above the value empty: with the value on row 4 the body
  // may use rows 0 to 2.
  for (uint16_t i = 0; i + 1 < value_row && i < lines.size(); ++i)
    buffer.set_stringn(inner.x, inner.y + i, lines[i], inner.width, normal);
  Line value({Span{.text = dialog.label, .style = normal}, Span{.text = "   ", .style = {}},
              Span{.text = !dialog.value   ? "Choose ON or OFF"
                           : *dialog.value ? "ON"
                                           : "OFF",
                   .style = Style{.fg = pal.accent, .add = modifier::kBold}}});
  buffer.set_line(inner.x, inner.y + value_row, value, inner.width);
  if (inner.height > value_row + 1u) buffer.set_stringn(inner.x, inner.bottom() - 1u, kToggleHint, inner.width, normal);
}

// The 7 mirrors render_toggle_dialog: 2 border rows, the empty row, and the 4 rows from the value
// line down. Three body rows ask for 10, leaving 8 inside, the value on row 4 and rows 0 to 2 for
// the body. The cap keeps the cast from wrapping.
uint16_t toggle_dialog_height(std::string_view body, uint16_t width) {
  const uint16_t wrap = width < 8 ? 1 : static_cast<uint16_t>(width - 6);
  const size_t rows = wrapped_paragraphs(dovek_text::strip_terminal_controls(body), wrap).size();
  return static_cast<uint16_t>(std::min<size_t>(rows + 7, 65535));
}

void render_fork_picker(const Rect& area, Buffer& buffer, const std::vector<Line>& header,
                        const selection_view::SelectionView& list) {
  if (area.empty()) return;
  // A header taller than the area is cut, and then the list is not drawn at all.
  const auto rows = static_cast<uint16_t>(std::min<size_t>(header.size(), area.height));
  for (uint16_t i = 0; i < rows; ++i) buffer.set_line(area.x, area.y + i, header[i], area.width);
  if (rows < area.height)
    list.render(Rect{.x = area.x,
                     .y = static_cast<uint16_t>(area.y + rows),
                     .width = area.width,
                     .height = static_cast<uint16_t>(area.height - rows)},
                buffer);
}

void render_selection_with_details(const Rect& area, Buffer& buffer, const selection_view::SelectionView& list,
                                   std::string_view description, std::string_view note) {
  if (area.empty()) return;
  // Computed as int, so a low area goes negative and is clamped to 0 instead of wrapping: heights
  // 3, 6 and 20 give panes of 0, 2 and 6. The list thus keeps at least four rows whenever the area
  // has them.
  const auto pane = static_cast<uint16_t>(std::clamp<int>(area.height - 4, 0, 6));
  list.render(Rect{.x = area.x, .y = area.y, .width = area.width, .height = static_cast<uint16_t>(area.height - pane)},
              buffer);
  // The text stands one column in from each side.
  if (area.width <= 2) return;
  const auto width = static_cast<uint16_t>(area.width - 2);
  const std::string text = std::string(description) + "\n\n" + std::string(note);
  const auto lines = wrapped_paragraphs(text, width);
  const auto top = static_cast<uint16_t>(area.bottom() - pane);
  // Rows beyond the pane are dropped without a mark.
  for (uint16_t i = 0; i < pane && i < lines.size(); ++i)
    buffer.set_stringn(static_cast<uint16_t>(area.x + 1), top + i, lines[i], width, Style{.fg = theme::palette().text});
}

}  // namespace dovek_tui::overlay_render
