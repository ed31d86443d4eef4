// The terminal layer in a real terminal: the frame driver runs in a tmux pane of a fixed size,
// keys go in with send-keys, screens come out with capture-pane and raw bytes with pipe-pane.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "dovek-tui/tmux_testing.h"
#include "env/environment.h"
#include "fs/file.h"
#include "process/child.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_chat {
namespace {

namespace fs = std::filesystem;

using dovek_tui::testing_tmux::find_tmux;
using dovek_tui::testing_tmux::Tmux;

std::string server_name(std::string_view test) {
  return "velmora-frame-" + std::string(test) + "-" + std::to_string(::getpid());
}

class FrameDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmux = find_tmux();
    if (!tmux) GTEST_SKIP() << "tmux is not installed";
    tmux_.emplace(*tmux, server_name(::testing::UnitTest::GetInstance()->current_test_info()->name()), dir_.path());
  }
  dovek_testing::TempDir dir_;
  std::optional<Tmux> tmux_;
};

TEST_F(FrameDriver, InsertionAboveTheViewport) {
  tmux_->start(FRAME_DRIVER, 40, 12);
  ASSERT_TRUE(tmux_->wait_for("state: ready")) << tmux_->screen(true);
  const fs::path raw = dir_.path() / "raw";
  tmux_->run({"pipe-pane", "-o", "cat > " + raw.string()});
  tmux_->keys("i");
  ASSERT_TRUE(tmux_->wait_for("state: inserted")) << tmux_->screen(true);
  // The commit, then the frame after it, which ends with the cursor on the composer row.
  ASSERT_TRUE(Tmux::wait_for_file(raw, "\x1b[6;3H\x1b[?2026l"));
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-tui/testdata/insert_screen.txt", tmux_->screen(true)));
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-tui/testdata/insert_raw.txt", dovek_testing::read_file(raw)));
  tmux_->keys("q");
}

TEST_F(FrameDriver, AnOutsideClipboardEscapeNeverReachesTheTerminal) {
  tmux_->start(FRAME_DRIVER, 40, 12);
  ASSERT_TRUE(tmux_->wait_for("state: ready")) << tmux_->screen(true);
  const fs::path raw = dir_.path() / "raw";
  tmux_->run({"pipe-pane", "-o", "cat > " + raw.string()});
  tmux_->keys("c");
  ASSERT_TRUE(tmux_->wait_for("state: clipboard")) << tmux_->screen(true);
  ASSERT_TRUE(Tmux::wait_for_file(raw, "clipboard"));
  std::string bytes = dovek_testing::read_file(raw);
  EXPECT_EQ(bytes.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(bytes.find("\x9d"), std::string::npos);
  EXPECT_NE(bytes.find("clipboard"), std::string::npos) << "the text around it stays";
  EXPECT_NE(tmux_->screen(false).find("clipboard"), std::string::npos);
  tmux_->keys("q");
}

// Lines wrapped to the 40 columns: the link, longer than a row, stands whole on a line of its own
// (the terminal itself folds it, so it stays one link), and no wide character is split between
// rows.
TEST_F(FrameDriver, WrappedLinksAndWideCharacters) {
  tmux_->start(FRAME_DRIVER, 40, 12);
  ASSERT_TRUE(tmux_->wait_for("state: ready")) << tmux_->screen(true);
  tmux_->keys("w");
  ASSERT_TRUE(tmux_->wait_for("state: wrapped")) << tmux_->screen(true);
  EXPECT_TRUE(dovek_testing::matches_golden("dovek-tui/testdata/wrap_screen.txt", tmux_->screen(true)));
  tmux_->keys("q");
}

// A window dragged wider: the pane's terminal goes through ten widths in quick succession, and the
// transcript is repainted once, at the last width. tmux passes at most one size change every quarter
// second on to a pane, so the steps are made on the pane's terminal itself, as a terminal emulator
// does while its window is dragged; tmux follows with the final size afterwards.
TEST_F(FrameDriver, ADragResizeRepaintsOnce) {
  tmux_->start(FRAME_DRIVER, 40, 12);
  ASSERT_TRUE(tmux_->wait_for("state: ready")) << tmux_->screen(true);
  tmux_->keys("i");
  ASSERT_TRUE(tmux_->wait_for("state: inserted")) << tmux_->screen(true);
  std::string tty = tmux_->run({"display-message", "-p", "#{pane_tty}"});
  while (!tty.empty() && tty.back() == '\n') tty.pop_back();
  ASSERT_FALSE(tty.empty());
  auto env = dovek_env::Environment::capture();
  const auto drag_began = std::chrono::steady_clock::now();
  auto drag = dovek_process::spawn(dovek_process::Spec{
      .program = "/bin/sh",
      .args = {"-c", "for w in 44 48 52 56 60 64 68 72 76 80; do stty -F \"$1\" cols $w; done", "sh", tty},
      .env = env,
      .cwd = dir_.path(),
      .in = dovek_process::Stream::Null,
      .out = dovek_process::Stream::Null,
      .err = dovek_process::Stream::Null,
      .path = {}});
  ASSERT_TRUE(drag);
  EXPECT_EQ((*drag)->wait(), 0);
  const auto drag_took = std::chrono::steady_clock::now() - drag_began;
  ASSERT_TRUE(tmux_->wait_for("state: repaints: ")) << tmux_->screen(true);
  tmux_->run({"resize-window", "-x", "80", "-y", "12"});
  // Time for a second repaint to show, were one coming.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string screen = tmux_->screen(false);
  // A drag whose steps all came within the debounce repaints once; on a machine too busy to make
  // the ten steps within it, a pause between steps rightly repaints again, and only the outcome
  // is checked.
  if (drag_took < std::chrono::milliseconds(75)) {
    EXPECT_NE(screen.find("state: repaints: 1 "), std::string::npos) << screen;
  } else {
    EXPECT_NE(screen.find("state: repaints: "), std::string::npos) << screen;
  }
  EXPECT_NE(screen.find("a line longer than the forty columns of the screen wraps\n"), std::string::npos)
      << "written again at the new width:\n"
      << screen;
  tmux_->keys("q");
}

// The terminal's modes after the driver, compared with before it, from `stty -a` in the pane.
TEST_F(FrameDriver, ModesComeBackAfterExitAndAfterAFatalError) {
  for (const char* key : {"q", "f"}) {
    const std::string tag = key;
    Tmux t(*find_tmux(), server_name(std::string("modes-") + key), dir_.path());
    const fs::path before = dir_.path() / ("before-" + tag), after = dir_.path() / ("after-" + tag);
    t.start("sh", 40, 12);
    t.keys("stty -a > " + before.string() + "; " FRAME_DRIVER "; stty -a > " + after.string() + "; echo fin''ished-" +
           tag);
    t.run({"send-keys", "Enter"});
    ASSERT_TRUE(t.wait_for("state: ready")) << t.screen(true);
    t.keys(key);
    // The quotes keep the typed command itself from matching.
    ASSERT_TRUE(t.wait_for("finished-" + tag)) << t.screen(true);
    std::string want = dovek_testing::read_file(before);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(dovek_testing::read_file(after), want) << "after " << tag;
    EXPECT_EQ(t.screen(false).find("state: ready"), std::string::npos) << "the viewport is erased";
  }
}

}  // namespace
}  // namespace dovek_chat
