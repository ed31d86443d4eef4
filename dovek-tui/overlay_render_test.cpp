#include "dovek-tui/overlay_render.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::overlay_render {
namespace {

using custom_terminal::buffer::modifier::kReversed;
using overlay_testing::rows_of;

// The rows inside the box's borders, trailing blanks dropped.
std::vector<std::string> inner_rows(const Buffer& b) {
  std::vector<std::string> out;
  for (uint16_t y = 1; y + 1 < b.area().height; ++y) {
    std::string row;
    for (uint16_t x = 1; x + 1 < b.area().width; ++x) row += b.at(x, y).symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

TEST(RenameDialog, LongTextShowsItsEndWithTheCursorAfterIt) {
  const std::string text = "a session name much longer than the dialog";
  Buffer b(Rect{.x = 0, .y = 0, .width = 22, .height = 7});  // inner 5 rows, 3 after padding
  render_rename_dialog(b.area(), b, text, text.size(), std::string_view("Saved."));
  EXPECT_TRUE(rows_of(b)[0].starts_with("\u250c Rename session "));
  const auto rows = inner_rows(b);
  EXPECT_EQ(rows, (std::vector<std::string>{"", "ger than the dialog", "Saved.", "Enter to save \u00b7 Esc", ""}));
  EXPECT_TRUE(b.at(21 - 1, 2).modifiers & kReversed);  // the cell after the last character
  Buffer start(Rect{.x = 0, .y = 0, .width = 22, .height = 7});
  render_rename_dialog(start.area(), start, text, 0, std::nullopt);
  EXPECT_EQ(inner_rows(start)[1], "a session name much");
  EXPECT_TRUE(start.at(1, 2).modifiers & kReversed);
  Buffer one(Rect{.x = 0, .y = 0, .width = 22, .height = 3});
  render_rename_dialog(one.area(), one, "name", 4, std::string_view("message"));
  EXPECT_EQ(inner_rows(one), (std::vector<std::string>{"name"}));
}

// Wide characters before the cursor: the row starts at the first character from which the text up
// to the cursor is narrower than the row, and the cursor cell follows that text.
TEST(RenameDialog, WideTextScrollsByWholeCharactersToKeepTheCursorInTheRow) {
  const std::string text = "\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u767e\u5343xyz";
  const size_t cursor = text.size() - 3;                     // after the twelve wide characters, 24 columns
  Buffer b(Rect{.x = 0, .y = 0, .width = 22, .height = 7});  // a row of 20 columns
  render_rename_dialog(b.area(), b, text, cursor, std::nullopt);
  const std::string row = inner_rows(b)[1];
  // Nine wide characters (18 columns) stay, each followed by the blank of its second cell.
  EXPECT_EQ(row, "\u56db \u4e94 \u516d \u4e03 \u516b \u4e5d \u5341 \u767e \u5343 xy");
  EXPECT_TRUE(b.at(1 + 18, 2).modifiers & kReversed);
  EXPECT_FALSE(b.at(1 + 17, 2).modifiers & kReversed);
}

TEST(ToggleDialog, ValueLineBodyAndHint) {
  Buffer b(Rect{.x = 0, .y = 0, .width = 40, .height = 10});
  render_toggle_dialog(b.area(), b,
                       ToggleDialog{.label = "Fast mode", .body = "Faster replies\x1b[2J cost more.", .value = {}});
  const auto rows = inner_rows(b);
  EXPECT_EQ(rows[0], "  Faster replies cost more.");
  EXPECT_EQ(rows[1], "");
  EXPECT_EQ(rows[4], "  Fast mode   Choose ON or OFF");
  EXPECT_EQ(rows[7], "  Tab to toggle \u00b7 Enter to confirm \u00b7");
  EXPECT_EQ(b.at(15, 5).fg, theme::palette().accent);
  Buffer on(Rect{.x = 0, .y = 0, .width = 40, .height = 10});
  render_toggle_dialog(on.area(), on, ToggleDialog{.label = "Fast mode", .body = "", .value = true});
  EXPECT_EQ(inner_rows(on)[4], "  Fast mode   ON");
}

// The height a toggle dialog asks for keeps every body line above the value line when the dialog
// is drawn as the viewport lays it out: one column in on each side of the viewport.
TEST(ToggleDialog, ItsHeightShowsTheWholeBody) {
  struct Case {
    std::string body;
    uint16_t width;
    uint16_t height;
  };
  const Case cases[] = {
      {"This session runs on the Dovek daemon.\nRemote control is off. Turn it on with `/remote on`.", 100, 9},
      {"High-speed mode draws from usage credits at a higher rate.\nSeparate rate limits apply.", 40, 10},
      {"Faster responses.", 100, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toggle_dialog_height(c.body, c.width), c.height) << c.body;
    Buffer b(Rect{.x = 0, .y = 0, .width = static_cast<uint16_t>(c.width - 2), .height = c.height});
    render_toggle_dialog(b.area(), b, ToggleDialog{.label = "Remote control", .body = c.body, .value = false});
    std::string shown;
    for (const auto& row : inner_rows(b)) shown += row.empty() ? "" : row.substr(2) + " ";
    for (const char* word : {"daemon.", "`/remote on`.", "higher", "apply.", "responses."})
      if (c.body.find(word) != std::string::npos) {
        EXPECT_NE(shown.find(word), std::string::npos) << word << shown;
      }
  }
}

TEST(SelectionWithDetails, PaneHeights) {
  selection_view::SelectionView list;
  list.items = {selection_view::label_item("one")};
  list.hint = "h";
  struct Case {
    uint16_t height;
    size_t pane;
  };
  for (const auto& c : std::vector<Case>{{6, 2}, {20, 6}, {3, 0}}) {
    Buffer b(Rect{.x = 0, .y = 0, .width = 30, .height = c.height});
    render_selection_with_details(b.area(), b, list, "what it does", "a note");
    const auto rows = rows_of(b);
    const size_t hint_row = c.height - c.pane - 1;
    EXPECT_EQ(rows[hint_row], "h") << c.height;
    if (c.pane >= 1) {
      EXPECT_EQ(rows[hint_row + 1], " what it does");
    }
  }
}

TEST(SelectionWithDetails, TheTextStandsOneColumnInFromEachSide) {
  selection_view::SelectionView list;
  list.items = {selection_view::label_item("one")};
  list.hint = "h";
  // Ten columns leave eight for the text: "abcd efgh" wraps although it would fit in ten.
  Buffer b(Rect{.x = 0, .y = 0, .width = 10, .height = 12});
  render_selection_with_details(b.area(), b, list, "abcd efgh", "note");
  const auto rows = rows_of(b);
  EXPECT_EQ(std::vector<std::string>(rows.end() - 6, rows.end()),
            (std::vector<std::string>{" abcd", " efgh", "", " note", "", ""}));
}

TEST(ForkPicker, HeaderAboveTheList) {
  selection_view::SelectionView list;
  list.items = {selection_view::label_item("Fork here")};
  list.hint = "h";
  Buffer b(Rect{.x = 0, .y = 0, .width = 30, .height = 5});
  render_fork_picker(b.area(), b, {Line::raw("New checkout: /w/x"), Line::raw("Dirty changes are not copied.")}, list);
  EXPECT_EQ(rows_of(b), (std::vector<std::string>{"New checkout: /w/x", "Dirty changes are not copied.",
                                                  "\u2192 Fork here", "", "h"}));
}

}  // namespace
}  // namespace dovek_tui::overlay_render
