/*
 * Checks the list widget by drawing it into small buffers and comparing whole rows of text, plus
 * the colours of single cells where the text cannot show the selection. The cases cover the empty
 * list, scrolling, the description column and the box. Expected rows carry no trailing blanks,
 * whatever the buffer's width.
 */
#include "dovek-tui/selection_view.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::selection_view {
namespace {

using overlay_testing::rows_of;

std::vector<std::string> draw(const SelectionView& v, uint16_t w, uint16_t h) {
  Buffer b(Rect{.x = 0, .y = 0, .width = w, .height = h});
  v.render(b.area(), b);
  return rows_of(b);
}

// With a height of 1 the hint takes the only line, so "(empty)" is left out.
TEST(SelectionView, EmptyListShowsEmptyAndTheDefaultHint) {
  SelectionView v;
  EXPECT_EQ(draw(v, 50, 3), (std::vector<std::string>{"  (empty)", "", std::string(kDefaultHint)}));
  EXPECT_EQ(draw(v, 50, 1), (std::vector<std::string>{std::string(kDefaultHint)}));
}

// Index 7 is the eighth row and three lines are left above the hint, so five rows are skipped and
// items 6 to 8 show.
TEST(SelectionView, ScrollsSoTheSelectedRowIsTheLastVisible) {
  SelectionView v;
  for (int i = 1; i <= 10; ++i) v.items.push_back(label_item("item " + std::to_string(i)));
  v.selected = 7;
  v.hint = "hint";
  EXPECT_EQ(draw(v, 20, 4), (std::vector<std::string>{"  item 6", "  item 7", "\u2192 item 8", "hint"}));
}

TEST(SelectionView, NumbersCurrentAndDescriptionColumn) {
  SelectionView v;
  v.numbered = true;
  v.items = {SelectionItem{.label = "ab", .description = "first", .header = "Group", .current = false},
             SelectionItem{.label = "a label longer than ten", .description = "second", .header = {}, .current = true}};
  v.selected = 1;
  v.hint = "h";
  const auto rows = draw(v, 60, 4);
  // The longest label is 23 characters: label texts pad to 31, a longer one keeps two spaces.
  EXPECT_EQ(rows[1], "  1. ab" + std::string(31 - 5, ' ') + "first");
  // This text has 36 characters, past the column at 31, so the description follows after two
  // spaces.
  EXPECT_EQ(rows[2], "\u2192 2. a label longer than ten (current)  second");
  Buffer b(Rect{.x = 0, .y = 0, .width = 60, .height = 4});
  v.render(b.area(), b);
  EXPECT_EQ(b.at(0, 2).fg, theme::palette().accent);
  EXPECT_EQ(b.at(0, 1).fg, theme::palette().text);
  // Two cells of arrow space plus 31 of padded label put the description at x = 33.
  EXPECT_EQ(b.at(33, 1).fg, theme::palette().grey);
}

TEST(SelectionView, BoxedWithTitleAndRowLayoutCountsHeadersAndGaps) {
  SelectionView v;
  v.boxed = true;
  v.title = "Pick";
  v.items = {label_item("one"), label_item("two")};
  v.hint = "h";
  // The box takes two columns and two rows, which leaves 10 by 3: two items and the hint.
  EXPECT_EQ(draw(v, 12, 5),
            (std::vector<std::string>{"\u250c Pick \u2500\u2500\u2500\u2500\u2510", "\u2502\u2192 one     \u2502",
                                      "\u2502  two     \u2502", "\u2502h         \u2502",
                                      "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2518"}));
  v.items[1].header = "H";
  // Two item rows, one header and two spacers; the box plays no part in the layout.
  EXPECT_EQ(row_layout(v.items, 2).size(), 5u);
}

}  // namespace
}  // namespace dovek_tui::selection_view
