#include "dovek-tui/custom_terminal/insert_history.h"

#include <gtest/gtest.h>

#include "dovek-tui/custom_terminal/terminal_testing.h"

namespace dovek_tui::custom_terminal::insert_history {
namespace {

using buffer::Color;
using buffer::Named;
using buffer::Rect;
using buffer::Style;
using terminal::Size;
using terminal_testing::Capture;

struct Screen {
  Screen(Size size, Rect viewport) : term(Terminal::fixed(io.out, size)) {
    term.set_error_output(io.err);
    term.set_viewport_area(viewport);
  }
  std::string insert(const std::vector<Line>& lines) {
    EXPECT_TRUE(insert_history_lines(term, lines));
    EXPECT_TRUE(term.flush());
    return io.take();
  }
  Capture io;
  Terminal term;
};

const std::string kEnd = "\x1b[39m\x1b[49m\x1b[0m";

TEST(InsertHistory, RoomBelowShiftsTheViewportDown) {
  Screen s({.width = 20, .height = 40}, {.x = 0, .y = 5, .width = 20, .height = 10});
  s.term.set_last_cursor_position({.x = 2, .y = 7});
  std::string out = s.insert({Line::raw("a"), Line::raw("b"), Line::raw("c")});
  EXPECT_EQ(out,
            "\x1b[6;40r\x1b[6;1H\x1bM\x1bM\x1bM\x1b[r\x1b[1;8r\x1b[5;1H"
            "\r\n\x1b[Ka" +
                kEnd + "\r\n\x1b[Kb" + kEnd + "\r\n\x1b[Kc" + kEnd + "\x1b[r\x1b[8;3H");
  EXPECT_EQ(s.term.viewport_area().y, 8);
  EXPECT_EQ(s.term.history_rows_visible(), 3);
}

TEST(InsertHistory, ViewportOnTheLastRowStays) {
  Screen s({.width = 10, .height = 20}, {.x = 0, .y = 15, .width = 10, .height = 5});
  std::string out = s.insert({Line::raw("0123456789abcdefghij"), Line{}});
  // The wide line erases the one row it wraps into; the empty line still takes a row.
  EXPECT_EQ(out,
            "\x1b[1;15r\x1b[15;1H\r\n\x1b"
            "7\x1b[1B\x1b[1G\x1b[K\x1b"
            "8\x1b[K0123456789abcdefghij" +
                kEnd + "\r\n\x1b[K" + kEnd + "\x1b[r\x1b[1;1H");
  EXPECT_EQ(s.term.viewport_area().y, 15);
  EXPECT_EQ(s.term.history_rows_visible(), 3);
}

TEST(InsertHistory, LineStyleAndSpansAndOutsideControls) {
  Screen s({.width = 20, .height = 20}, {.x = 0, .y = 15, .width = 20, .height = 5});
  Line l({{.text = "x\x1b]52;c;aGk=\x07y",
           .style = {.fg = Color{Named::Red}, .bg = {}, .underline = {}, .add = 1, .sub = 0}}},
         Style{.fg = {}, .bg = Color{Named::Blue}, .underline = {}, .add = 0, .sub = 0});
  std::string out = s.insert({l});
  EXPECT_EQ(out, "\x1b[1;15r\x1b[15;1H\r\n\x1b[48;5;4m\x1b[K\x1b[1m\x1b[38;5;1;48;5;4mxy" + kEnd + "\x1b[r\x1b[1;1H");
}

// Bytes that are not UTF-8 go out above the viewport as the replacement character they were
// measured as, as the rows through the top row write them, never as raw bytes a terminal might
// take for a control.
TEST(InsertHistory, IllFormedUtf8IsWrittenAsReplacementCharacters) {
  const Line line = Line::raw(
      "a\xff\x9b"
      "2Jb\xc3");
  Screen above({.width = 20, .height = 20}, {.x = 0, .y = 15, .width = 20, .height = 5});
  EXPECT_EQ(above.insert({line}),
            "\x1b[1;15r\x1b[15;1H\r\n\x1b[Ka\xef\xbf\xbd\xef\xbf\xbd"
            "2Jb\xef\xbf\xbd" +
                kEnd + "\x1b[r\x1b[1;1H");
}

// Without colour a history line keeps its other attributes, above the viewport and through the
// top row alike.
TEST(InsertHistory, WithoutColourOnlyTheOtherAttributesAreWritten) {
  const Style red_bold{.fg = Color{Named::Red}, .bg = {}, .underline = Color{Named::Green}, .add = 1, .sub = 0};
  const Line line({{.text = "xy", .style = red_bold}},
                  Style{.fg = {}, .bg = Color{Named::Blue}, .underline = {}, .add = 0, .sub = 0});
  Screen above({.width = 20, .height = 20}, {.x = 0, .y = 15, .width = 20, .height = 5});
  above.term.set_colour(false);
  EXPECT_EQ(above.insert({line}), "\x1b[1;15r\x1b[15;1H\r\n\x1b[K\x1b[1mxy\x1b[0m\x1b[r\x1b[1;1H");
  Screen top({.width = 4, .height = 6}, {.x = 0, .y = 0, .width = 4, .height = 6});
  top.term.set_colour(false);
  EXPECT_EQ(top.insert({line}), "\x1b[r\x1b[1;1H\x1b[2K\x1b[1;1H\x1b[1mxy\x1b[0m\x1b[6;1H\r\n\x1b[1;1H\x1b[1;1H\x1b[J");
}

TEST(InsertHistory, FullScreenViewportPushesRowsThroughTheTop) {
  for (uint16_t top : {0, 1}) {
    Screen s({.width = 4, .height = 6}, {.x = 0, .y = top, .width = 4, .height = static_cast<uint16_t>(6 - top)});
    std::string out = s.insert({Line::raw("ab"), Line::raw("cd")});
    const std::string row_a = "\x1b[1;1H\x1b[2K\x1b[1;1Hab\x1b[39m\x1b[49m\x1b[59m\x1b[0m";
    const std::string row_c = "\x1b[1;1H\x1b[2K\x1b[1;1Hcd\x1b[39m\x1b[49m\x1b[59m\x1b[0m";
    const std::string scroll = "\x1b[6;1H\r\n";
    const std::string clear = top == 0 ? "\x1b[1;1H\x1b[J" : "\x1b[2;1H\x1b[J";
    if (top == 0) {
      EXPECT_EQ(out, "\x1b[r" + row_a + scroll + row_c + scroll + "\x1b[1;1H" + clear);
      EXPECT_EQ(s.term.history_rows_visible(), 0) << "nothing stays visible above a viewport at the top";
    } else {
      EXPECT_EQ(out, "\x1b[r" + scroll + row_a + scroll + row_c + "\x1b[1;1H" + clear);
      EXPECT_EQ(s.term.history_rows_visible(), 1) << "the last row stays above the viewport";
    }
  }
}

// Through the top row a line is cut into the rows the terminal shows: every row of a shaded line
// takes the shade across its whole width, and a line wider than any row count still arrives whole.
TEST(InsertHistory, RowsThroughTheTopKeepTheLineWhole) {
  Screen shaded({.width = 4, .height = 6}, {.x = 0, .y = 0, .width = 4, .height = 6});
  const Line band({{.text = "ab", .style = {}}},
                  Style{.fg = {}, .bg = Color{Named::Blue}, .underline = {}, .add = 0, .sub = 0});
  EXPECT_EQ(shaded.insert({band}),
            "\x1b[r\x1b[1;1H\x1b[2K\x1b[1;1H\x1b[39;48;5;4mab  \x1b[39m\x1b[49m\x1b[59m\x1b[0m\x1b[6;1H\r\n\x1b[1;1H"
            "\x1b[1;1H\x1b[J");
  Screen wide({.width = 4, .height = 6}, {.x = 0, .y = 0, .width = 4, .height = 6});
  const std::string out = wide.insert({Line::raw(std::string(70000, 'a') + "Z")});
  EXPECT_NE(out.find("\x1b[1;1HZ\x1b[39m"), std::string::npos) << "the last column of the line is written";
}

// A tab is written as the one space it was measured as, so the text after it keeps its columns.
TEST(InsertHistory, ATabKeepsTheRestOfItsRow) {
  Screen s({.width = 6, .height = 6}, {.x = 0, .y = 0, .width = 6, .height = 6});
  std::string out = s.insert({Line::raw("if\tx {")});
  // Blank cells are skipped: "x" lands in column 4 and "{" in column 6, the row's last.
  EXPECT_NE(out.find("\x1b[1;1Hif\x1b[1;4Hx\x1b[1;6H{\x1b[39m"), std::string::npos) << out;
}

TEST(InsertHistory, ViewportAtTheTopMovesDownWhenTheScreenHasRoom) {
  Screen s({.width = 10, .height = 10}, {.x = 0, .y = 0, .width = 10, .height = 3});
  std::string out = s.insert({Line::raw("a")});
  // Moved to row 1 first, its old first row erased; then path A opens one row below it.
  EXPECT_EQ(out,
            "\x1b[1;1H\x1b[2K\x1b[2;10r\x1b[2;1H\x1bM\x1b[r\x1b[1;2r\x1b[1;1H\r\n\x1b[Ka" + kEnd + "\x1b[r\x1b[1;1H");
  EXPECT_EQ(s.term.viewport_area().y, 2);
}

TEST(InsertHistory, AFailureAfterTheReverseIndexRepaintsTheNextFrame) {
  Screen s({.width = 10, .height = 20}, {.x = 0, .y = 5, .width = 10, .height = 3});
  s.term.current_buffer().set_stringn(0, 5, "live", 10, {});
  ASSERT_TRUE(terminal::flush_buffer_diff(s.term));
  s.term.swap_buffers();
  ASSERT_TRUE(s.term.flush());
  EXPECT_TRUE(s.term.previous_on_screen());
  s.io.break_output();
  auto r = insert_history_lines(s.term, {Line::raw("a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(s.term.viewport_area().y, 5) << "the area is not moved";
  EXPECT_FALSE(s.term.previous_on_screen());
  EXPECT_TRUE(s.term.previous_buffer().at(0, 5).blank()) << "the next frame repaints everything";
}

}  // namespace
}  // namespace dovek_tui::custom_terminal::insert_history
