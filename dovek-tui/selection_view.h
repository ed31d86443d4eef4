#pragma once

// The list widget of the dialogs: a vertical list of choices with an optional box and title, an
// arrow on the selected row, optional numbers, a column of descriptions and a one-line key hint.
// It only draws; each owner keeps the selected index and handles the keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::selection_view {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Rect;

inline constexpr std::string_view kDefaultHint = "  \u2191\u2193 navigate \u00b7 enter select \u00b7 esc dismiss";

struct SelectionItem {
  std::string label;
  std::string description;
  std::optional<std::string_view> header;  // static text of a header row above the item
  bool current = false;
};

// An item of a label only.
inline SelectionItem label_item(std::string label) {
  return SelectionItem{.label = std::move(label), .description = {}, .header = {}, .current = false};
}

enum class RowKind : uint8_t { Header, Item, Spacer };
struct Row {
  RowKind kind;
  size_t item = 0;  // the item a header or item row belongs to
};

// Per item: its header row when it has one, its item row, then `gap` spacers before the next.
std::vector<Row> row_layout(const std::vector<SelectionItem>& items, uint16_t gap);

// Characters (code points) of a text: the unit of the label column.
size_t char_count(std::string_view text);

struct SelectionView {
  std::string title;
  std::vector<SelectionItem> items;
  size_t selected = 0;
  std::optional<std::string_view> hint;
  uint16_t gap = 0;
  uint16_t inset = 0;
  bool boxed = false;
  bool numbered = false;

  void render(const Rect& area, Buffer& buffer) const;
};

// The label text of an item as its row shows it (number and " (current)" included).
std::string label_text(const SelectionItem& item, size_t index, bool numbered);

}  // namespace dovek_tui::selection_view
