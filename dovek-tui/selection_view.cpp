/*
 * Draws a list of choices into a terminal buffer: the optional box first, then the window of rows
 * that holds the selected one, then the hint on the last line. render() takes a flat list of
 * header, item and spacer rows from row_layout() and scrolls over those rows rather than over the
 * items, so headers and gaps use up height too. Nothing is kept between calls: the scroll offset
 * is worked out afresh from `selected`.
 */
#include "dovek-tui/selection_view.h"

#include <algorithm>

#include "dovek-tui/style.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::selection_view {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

std::vector<Row> row_layout(const std::vector<SelectionItem>& items, uint16_t gap) {
  std::vector<Row> rows;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].header) rows.push_back(Row{.kind = RowKind::Header, .item = i});
    rows.push_back(Row{.kind = RowKind::Item, .item = i});
    // Spacers stand between items, with none after the last: two items with gap 2 and a header on
    // the second give item, spacer, spacer, header, item.
    if (i + 1 < items.size())
      for (uint16_t g = 0; g < gap; ++g) rows.push_back(Row{.kind = RowKind::Spacer, .item = i});
  }
  return rows;
}

size_t char_count(std::string_view text) { return dovek_text::char_count(text); }

std::string label_text(const SelectionItem& item, size_t index, bool numbered) {
  std::string out = numbered ? std::to_string(index + 1) + ". " + item.label : item.label;
  if (item.current) out += " (current)";
  return out;
}

void SelectionView::render(const Rect& outer, Buffer& buffer) const {
  if (outer.empty()) return;
  Rect area = outer;
  if (boxed) {
    std::vector<Span> t;
    if (!title.empty()) t.push_back(Span{.text = " " + title + " ", .style = {}});
    area = style::menu_dialog_block(std::move(t)).render(buffer, outer);
    if (area.empty()) return;
  }
  const auto& pal = theme::palette();
  // One line is kept for the hint. The returns on an empty area must come first, since a height of
  // 0 would wrap to 65535 here.
  const uint16_t list_height = static_cast<uint16_t>(area.height - 1);
  size_t label_width = 0;
  // Measured over all items, not just the visible ones, so that the description column stays put
  // while the list scrolls.
  for (const auto& item : items) label_width = std::max(label_width, char_count(item.label));
  if (items.empty() && area.height > 1) {
    buffer.set_stringn(area.x, area.y, "  (empty)", area.width, Style{.add = modifier::kDim});
  } else if (area.height > 1 && inset < 32768 && uint32_t{inset} * 2 < list_height) {
    const uint16_t usable = static_cast<uint16_t>(list_height - 2 * inset);
    const auto rows = row_layout(items, gap);
    // Position of the selected item's row, counted from 1. It stays 1 when `selected` matches no
    // item, which shows the list from its top.
    size_t p = 1;
    for (size_t r = 0; r < rows.size(); ++r)
      if (rows[r].kind == RowKind::Item && rows[r].item == selected) {
        p = r + 1;
        break;
      }
    // A selected row below the window becomes its last line: position 8 with 3 usable lines skips
    // 5 rows.
    const size_t skip = p > usable ? p - usable : 0;
    for (size_t i = 0; i < usable && skip + i < rows.size(); ++i) {
      const Row& row = rows[skip + i];
      const auto y = static_cast<uint16_t>(area.y + inset + i);
      const auto& item = items[row.item];
      if (row.kind == RowKind::Header) {
        if (area.width > 2)
          buffer.set_stringn(static_cast<uint16_t>(area.x + 2), y, *item.header, area.width - 2,
                             Style{.add = modifier::kBold});
      } else if (row.kind == RowKind::Item) {
        const bool sel = row.item == selected;
        const Style label_style{.fg = sel ? pal.accent : pal.text};
        const Style desc_style{.fg = sel ? pal.accent : pal.grey};
        std::string label = label_text(item, row.item, numbered);
        Line line;
        if (item.description.empty()) {
          line.spans.push_back(Span{.text = (sel ? "\u2192 " : "  ") + label, .style = label_style});
        } else {
          const size_t own = char_count(label);
          // The width counts bare labels, so the 8 extra also has to hold the number and "
          // (current)". With a longest label of 23, "1. ab" pads from 5 to 31, while a text of 36
          // exceeds that and gets 38.
          const size_t padded = std::min<size_t>(std::max(own + 2, label_width + 8), 65535);
          // The cap can leave `padded` below `own`, and the unsigned difference would then wrap.
          if (padded > own) label.append(padded - own, ' ');
          line.spans.push_back(Span{.text = (sel ? "\u2192 " : "  ") + label, .style = label_style});
          line.spans.push_back(Span{.text = item.description, .style = desc_style});
        }
        buffer.set_line(area.x, y, line, area.width);
      }
    }
  }
  const auto footer_y = static_cast<uint16_t>(area.y + area.height - 1);
  buffer.set_stringn(area.x, footer_y, hint.value_or(kDefaultHint), area.width, Style{.add = modifier::kDim});
}

}  // namespace dovek_tui::selection_view
