#pragma once

// A selection list laid out as rows: an item's group header above it, the item, and spacer rows
// between items. Pickers, overlays and the live area's height all count rows this way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovek_tui::status_line::picker::render {

struct Spacer {
  friend bool operator==(const Spacer&, const Spacer&) = default;
};
struct Header {
  std::string_view text;  // the item's own header
  friend bool operator==(const Header&, const Header&) = default;
};
template <class Item>
struct ItemRow {
  size_t index;
  const Item* item;
  friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

template <class Item>
using ListRow = std::variant<Spacer, Header, ItemRow<Item>>;

// `Item` has a member `header` holding an optional text (std::optional<std::string>).
template <class Item>
std::vector<ListRow<Item>> layout_list_lines(const std::vector<Item>& items, uint16_t spacing) {
  std::vector<ListRow<Item>> rows;
  if (items.empty()) return rows;
  rows.reserve(size_t{spacing} * (items.size() - 1) + 2 * items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].header) rows.push_back(Header{.text = *items[i].header});
    rows.push_back(ItemRow<Item>{.index = i, .item = &items[i]});
    if (i + 1 < items.size())
      for (uint16_t k = 0; k < spacing; ++k) rows.push_back(Spacer{});
  }
  return rows;
}

}  // namespace dovek_tui::status_line::picker::render
