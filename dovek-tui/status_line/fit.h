#pragma once

// Fitting a row of status items into a width: shorter paths, then fewer items, then no details,
// then an ellipsis.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/status_line/item.h"

namespace dovek_tui::status_line::layout {

// 999 → "999", 1,500 → "1.5K", 123,456 → "123K", 2,000,000 → "2M".
std::string format_count(uint64_t n);

// Every character below U+0020 and from U+007F to U+009F as one space.
std::string clean_control_chars(std::string_view text);

// The spans of one item: the grey path prefix, the main text, the grey detail.
std::vector<custom_terminal::buffer::Span> item_spans(const StatusItem& item);
// The items' spans with the separator between neighbours.
custom_terminal::buffer::Line line_of_items(const std::vector<StatusItem>& items);
size_t line_width(const custom_terminal::buffer::Line& line);

struct StatusLineLink {
  std::string url;
  uint16_t start = 0;
  uint16_t width = 0;
  friend bool operator==(const StatusLineLink&, const StatusLineLink&) = default;
};

struct FittedLine {
  custom_terminal::buffer::Line line;
  std::vector<StatusLineLink> links;
};

FittedLine fit_line(const std::vector<StatusItem>& items, uint16_t width);

}  // namespace dovek_tui::status_line::layout
