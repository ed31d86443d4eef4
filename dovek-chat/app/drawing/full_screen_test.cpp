#include "dovek-chat/app/drawing/full_screen.h"

#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dovek-tui/custom_terminal/terminal_testing.h"
#include "dovek-tui/viewport.h"
#include "fs/file.h"

namespace dovek_chat::app::drawing::full_screen {
namespace {

namespace ct = dovek_tui::custom_terminal;

struct Rows : dovek_tui::app::viewport::FrameSource {
  uint16_t target_height(uint16_t) override { return 3; }
  dovek_tui::app::viewport::FrameCursor render(dovek_tui::app::viewport::Buffer&,
                                               const dovek_tui::app::viewport::Rect&) override {
    return {};
  }
  void resized(ct::terminal::Size now, ct::terminal::Size before) override {
    ++resizes;
    last_now = now;
    last_before = before;
  }
  int resizes = 0;
  ct::terminal::Size last_now, last_before;
};

// A screen made narrower while a full-screen view was shown: the inline viewport given back is
// laid out for the new width by the next frame, and its owner hears of the resize.
TEST(FullScreen, AResizeWhileShownReachesTheViewportGivenBack) {
  int master = -1, slave = -1;
  winsize ws{.ws_row = 24, .ws_col = 60, .ws_xpixel = 0, .ws_ypixel = 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  dovek_fs::file::Fd master_fd(master), slave_fd(slave);
  // The answer to the start's cursor question, waiting already.
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  dovek_fs::file::Fd answer_in(answer[0]), answer_out(answer[1]);
  ASSERT_TRUE(dovek_fs::file::write_all(answer_out.get(), "\x1b[21;1R"));
  auto term = ct::terminal::Terminal::with_options(answer_in.get(), slave);
  ASSERT_TRUE(term);
  term->set_viewport_area(ct::buffer::Rect{.x = 0, .y = 20, .width = 60, .height = 3});
  Rows rows;
  ASSERT_TRUE(dovek_tui::app::viewport::draw(*term, rows, nullptr));
  ASSERT_EQ(term->viewport_area().width, 60);
  {
    auto screen = FullScreen::enter(*term, slave);
    ASSERT_TRUE(screen);
    ASSERT_TRUE(screen->fit());
    ws.ws_col = 40;
    ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
    auto full = screen->fit();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 40);
  }
  ASSERT_TRUE(dovek_tui::app::viewport::draw(*term, rows, nullptr));
  EXPECT_EQ(term->viewport_area().width, 40);
  EXPECT_EQ(rows.resizes, 1);
  EXPECT_EQ(rows.last_now, (ct::terminal::Size{.width = 40, .height = 24}));
  EXPECT_EQ(rows.last_before, (ct::terminal::Size{.width = 60, .height = 24}));
}

// An inline viewport that already fills the screen (a short terminal): the alternate screen starts
// blank, so the view's first frame is written whole, even the cells the inline frame held too.
TEST(FullScreen, TheFirstFrameOnTheAlternateScreenIsWrittenWhole) {
  ct::terminal_testing::Capture io;
  auto term = ct::terminal::Terminal::fixed(io.out, {.width = 20, .height = 4});
  const ct::buffer::Rect full{.x = 0, .y = 0, .width = 20, .height = 4};
  term.set_viewport_area(full);
  auto frame = [&] {
    term.current_buffer().resize(full);
    term.previous_buffer().resize(full);
    term.current_buffer().set_stringn(0, 0, "kept row", 20, {});
    ASSERT_TRUE(ct::terminal::flush_buffer_diff(term));
    ASSERT_TRUE(term.write_and_flush(""));
    term.swap_buffers();
  };
  frame();
  ASSERT_NE(io.take().find("kept row"), std::string::npos);
  auto screen = FullScreen::enter(term, io.out);
  ASSERT_TRUE(screen);
  ASSERT_TRUE(screen->fit());
  (void)io.take();
  frame();
  auto got = io.take();
  EXPECT_NE(got.find("kept row"), std::string::npos) << got;
}

}  // namespace
}  // namespace dovek_chat::app::drawing::full_screen
