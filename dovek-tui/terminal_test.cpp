#include "dovek-tui/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>

#include "testing/temp_home.h"

namespace dovek_tui::terminal {
namespace {

using dovek_testing::read_file;

// An output descriptor whose file can be swapped for /dev/full, and a file for standard error.
struct Outputs {
  Outputs() {
    out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    err = ::open((dir.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  ~Outputs() {
    ::close(out);
    ::close(err);
  }
  // From now on every write to `out` fails with "No space left on device".
  void break_output() {
    int full = ::open("/dev/full", O_WRONLY);
    ::dup2(full, out);
    ::close(full);
  }
  std::string written() const { return read_file(dir.path() / "out"); }
  std::string errors() const { return read_file(dir.path() / "err"); }

  dovek_testing::TempDir dir;
  int out = -1;
  int err = -1;
};

TEST(InlineTerminal, ReleaseRestoresCursor) {
  const std::string full = "No space left on device (os error 28)";
  struct Case {
    bool hide;
    bool output_closed;
    std::string out;
    std::string err;
  } cases[] = {
      {true, false, "\x1b[?25l\x1b[0 q\x1b[?25h", ""},
      {false, false, "\x1b[0 q", ""},
      {true, true, "\x1b[?25l",
       "Failed to reset the cursor style: " + full + "\nFailed to show the cursor: " + full + "\n"},
      {false, true, "", "Failed to reset the cursor style: " + full + "\n"},
  };
  for (const auto& c : cases) {
    Outputs io;
    {
      InlineTerminal term(io.out, io.err);
      term.current_frame().push_back("row");
      if (c.hide) {
        ASSERT_TRUE(term.hide_cursor());
      }
      EXPECT_EQ(term.cursor_hidden(), c.hide);
      if (c.output_closed) io.break_output();
    }
    EXPECT_EQ(io.written(), c.out) << c.hide << c.output_closed;
    EXPECT_EQ(io.errors(), c.err) << c.hide << c.output_closed;
  }
}

TEST(TuiSession, SwapResetClearsAndReportsAFailedWrite) {
  Outputs io;
  int in = ::open("/dev/null", O_RDONLY);
  {
    auto session = TuiSession::open(in, io.out, io.err);
    ASSERT_TRUE(session);
    (*session)->terminal().current_frame() = {"a", "b"};
    (*session)->terminal().previous_frame() = {"a"};
    (*session)->add_transcript_rows(7);
    ASSERT_TRUE((*session)->reset_for_session_swap());
    EXPECT_TRUE((*session)->terminal().current_frame().empty());
    EXPECT_TRUE((*session)->terminal().previous_frame().empty());
    EXPECT_EQ((*session)->transcript_rows(), 0u);
    EXPECT_EQ(io.written(), "\x1b[2J\x1b[H");
    io.break_output();
    auto failed = (*session)->reset_for_session_swap();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No space left on device (os error 28)");
  }
  ::close(in);
}

TEST(TuiSession, RawModeUntilReleased) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  Outputs io;
  {
    auto session = TuiSession::open(slave, io.out, io.err);
    ASSERT_TRUE(session);
    termios during{};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(io.written(), "\x1b[0 q");
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace dovek_tui::terminal
