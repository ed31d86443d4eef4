#include "dovek-tui/memory_dialog.h"

#include <gtest/gtest.h>

#include "dovek-tui/status_line/picker/render.h"
#include "dovek-tui/theme.h"

namespace {

namespace buffer = dovek_tui::custom_terminal::buffer;
using dovek_tui::memory_dialog::render_dialog_text;
using dovek_tui::memory_dialog::render_line_at;

std::vector<std::string> rows_of(const buffer::Buffer& b) {
  std::vector<std::string> out;
  for (uint16_t y = b.area().y; y < b.area().bottom(); ++y) {
    std::string row;
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) row += b.at(x, y).symbol;
    out.push_back(row);
  }
  return out;
}

struct Item {
  std::optional<std::string> header;
};

// Rows as words: H(header) I(index) S.
std::vector<std::string> describe(const std::vector<Item>& items, uint16_t spacing) {
  using namespace dovek_tui::status_line::picker::render;
  std::vector<std::string> out;
  for (const auto& row : layout_list_lines(items, spacing)) {
    if (std::holds_alternative<Spacer>(row)) out.push_back("S");
    if (auto* h = std::get_if<Header>(&row)) out.push_back("H:" + std::string(h->text));
    if (auto* i = std::get_if<ItemRow<Item>>(&row)) out.push_back("I" + std::to_string(i->index));
  }
  return out;
}

TEST(ListRows, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::vector<Item> items;
    uint16_t spacing;
    V rows;
  } cases[] = {
      {{{"a"}, {}, {"b"}}, 1, {"H:a", "I0", "S", "I1", "S", "H:b", "I2"}},
      {{{}, {}, {}}, 0, {"I0", "I1", "I2"}},
      {{{}}, 3, {"I0"}},
      {{}, 2, {}},
      {{{}, {}}, 2, {"I0", "S", "S", "I1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.items, c.spacing), c.rows);
}

TEST(DialogText, Table) {
  using V = std::vector<std::string>;
  struct Case {
    uint16_t height;
    std::string body;
    V rows;
  } cases[] = {
      {3, "one\r\ntwo\nthree\nfour\nfive", {"Memory  ", "one     ", "Esc     "}},
      {4, "one\ntwo\n", {"Memory  ", "one     ", "two     ", "Esc     "}},
      {1, "one", {"Escory  "}},  // title and footer share the row; the footer is drawn last
      {2, "one", {"Memory  ", "Esc     "}},
  };
  for (const auto& c : cases) {
    buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 8, .height = c.height});
    render_dialog_text(b.area(), b, "Memory", c.body, "Esc");
    EXPECT_EQ(rows_of(b), c.rows) << c.height;
  }
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 8, .height = 3});
  render_dialog_text(b.area(), b, "Memory", "", "Esc");
  EXPECT_EQ(b.at(0, 0).modifiers, buffer::modifier::kBold);
  const buffer::Color muted = buffer::Rgb{.r = 176, .g = 176, .b = 176};
  EXPECT_EQ(b.at(0, 2).fg, muted);
  dovek_tui::theme::set_override(std::nullopt);
}

TEST(RenderLineAt, NothingAtOrBelowTheBottomEdge) {
  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 4, .height = 3});
  buffer::Rect area{.x = 0, .y = 0, .width = 4, .height = 2};
  render_line_at(b, area, 2, buffer::Line::raw("no"));
  render_line_at(b, area, 1, buffer::Line::raw("yes!!"));
  EXPECT_EQ(rows_of(b), (std::vector<std::string>{"    ", "yes!", "    "}));
}

}  // namespace
