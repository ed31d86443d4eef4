#include "dovek-tui/account_auth/dialog_frame.h"

#include <gtest/gtest.h>

#include "dovek-tui/custom_terminal/terminal_testing.h"

namespace dovek_tui::account_auth {
namespace {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Rect;
using custom_terminal::terminal::Size;
using custom_terminal::terminal::Terminal;
using custom_terminal::terminal_testing::Capture;

TEST(DialogFrame, SixteenRowsDrawnWithTheCursorHidden) {
  struct Case {
    const char* name;
    Size screen;
    Rect before, want;
  } cases[] = {
      {"room below", {20, 24}, {.x = 0, .y = 3, .width = 20, .height = 1}, {.x = 0, .y = 3, .width = 20, .height = 16}},
      {"growing past the last row scrolls",
       {20, 24},
       {.x = 0, .y = 20, .width = 20, .height = 2},
       {.x = 0, .y = 8, .width = 20, .height = 16}},
      {"a short screen is all dialog",
       {20, 10},
       {.x = 0, .y = 6, .width = 20, .height = 2},
       {.x = 0, .y = 0, .width = 20, .height = 10}},
  };
  for (const auto& c : cases) {
    Capture io;
    Terminal t = Terminal::fixed(io.out, c.screen);
    t.set_error_output(io.err);
    t.set_viewport_area(c.before);
    const Size known{.width = 7, .height = 7};
    t.set_last_screen_size(known);
    Size seen{};
    ASSERT_TRUE(draw_dialog_frame(t, [&](Buffer& frame, const Rect& area) {
      seen = t.last_screen_size();
      frame.set_stringn(area.x, area.y, "Sign in", area.width, {});
    })) << c.name;
    EXPECT_EQ(t.viewport_area(), c.want) << c.name;
    EXPECT_EQ(seen, c.screen) << c.name << ": the draw sees the screen as it is";
    EXPECT_EQ(t.last_screen_size(), known) << c.name << ": and the last known size comes back";
    EXPECT_TRUE(t.cursor_hidden()) << c.name;
    std::string out = io.take();
    EXPECT_NE(out.find("Sign in"), std::string::npos) << c.name;
    EXPECT_EQ(out.substr(out.size() - 6), "\x1b[?25l") << c.name;
  }
}

TEST(DialogFrame, AFailedWritePutsTheKnownSizeBack) {
  Capture io;
  Terminal t = Terminal::fixed(io.out, {20, 24});
  t.set_error_output(io.err);
  t.set_viewport_area({.x = 0, .y = 0, .width = 20, .height = 16});
  t.set_last_screen_size({.width = 7, .height = 7});
  io.break_output();
  auto r = draw_dialog_frame(t, [](Buffer& frame, const Rect& area) { frame.set_stringn(0, area.y, "x", 20, {}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(t.last_screen_size(), (Size{.width = 7, .height = 7}));
}

}  // namespace
}  // namespace dovek_tui::account_auth
