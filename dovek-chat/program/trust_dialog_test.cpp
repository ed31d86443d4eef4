// The trust dialog on a pseudo-terminal: keys typed on its far side, frames read from there.

#include "dovek-chat/program/trust_dialog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/workspace_trust.h"

namespace dovek_chat::program::run_trust {
namespace {

using namespace std::chrono_literals;

// The test's hold on both ends of a pseudo-terminal: the dialog runs on the slave, while the test
// types and reads on the master. Both stay open until the destructor, so the terminal's mode can
// still be read after the dialog has returned.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    // A fixed 14 rows by 60 columns, so that what is drawn does not depend on the window the tests
    // run in.
    winsize ws{.ws_row = 14, .ws_col = 60, .ws_xpixel = 0, .ws_ypixel = 0};
    EXPECT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Reads what the dialog drew for up to `wait`, or until `needle` appears after `from`.
  bool read_until(std::string_view needle, size_t from = 0, std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      // The search comes before the poll, so text gathered by an earlier call is found without new
      // output. An empty needle is not searched for: such a call just collects output until the
      // wait is over.
      if (!needle.empty() && shown.find(needle, from) != std::string::npos) return true;
      pollfd p{.fd = master, .events = POLLIN, .revents = 0};
      // Waiting in slices of 10 ms keeps the deadline in force on a silent terminal.
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      shown.append(buf, static_cast<size_t>(n));
    }
    return false;
  }
  void type(std::string_view keys) { EXPECT_EQ(::write(master, keys.data(), keys.size()), ssize_t(keys.size())); }

  int master = -1, slave = -1;
  // Everything read from the master so far. It is only appended to, so an offset taken earlier
  // still separates old output from new.
  std::string shown;
};

// Hides the cursor. run_trust_dialog does this after flushing a frame and before waiting for
// events, so seeing it means the frame is complete and keys can be typed.
constexpr std::string_view kHide = "\x1b[?25l";
// A step that changes the screen's size instead of typing.
constexpr std::string_view kResize = "<resize>";

// What one run of the dialog came to; saves counts the failed calls too.
struct Asked {
  std::expected<bool, velmora_program::CliError> answer = false;
  int saves = 0;
};

// Runs the dialog, types each step's keys once the screen shows the step's text (after what was
// shown before), and reads the screen until the dialog returns.
Asked ask(Pty& pty, bool can_persist, int failing_saves, const std::vector<std::pair<std::string, std::string>>& steps,
          bool colour = true) {
  Asked out;
  const dovek_config::trust::TrustTarget target{.root = "/work/project", .home = "/home/u"};
  // Runs on the dialog's thread. The first failing_saves calls fail: with 1, call 1 fails and call
  // 2 succeeds.
  auto save = [&]() -> std::expected<void, velmora_program::CliError> {
    ++out.saves;
    if (out.saves <= failing_saves)
      return std::unexpected(velmora_program::CliError("Permission denied (os error 13)"));
    return {};
  };
  // The dialog blocks until it is answered, so it needs a thread of its own while this one types.
  // The lambdas borrow locals of this function, which is sound because done.get() comes before the
  // return.
  auto done = std::async(std::launch::async,
                         [&] { return run_trust_dialog(pty.slave, pty.slave, target, can_persist, save, colour); });
  size_t from = 0;
  for (const auto& [wait_for, keys] : steps) {
    EXPECT_TRUE(pty.read_until(wait_for, from)) << wait_for;
    // The next step must find its text beyond this point. Two steps that both wait for kHide
    // therefore need two frames.
    from = pty.shown.size();
    if (keys == kResize) {
      winsize ws{.ws_row = 20, .ws_col = 44, .ws_xpixel = 0, .ws_ypixel = 0};
      // No key goes with the new size. The dialog finds it when a poll of its input times out and
      // the size differs from the one it last drew.
      EXPECT_EQ(::ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
    } else {
      pty.type(keys);
    }
  }
  while (done.wait_for(0ms) != std::future_status::ready) pty.read_until("", 0, 20ms);
  // The dialog can return with its last restoring sequences still unread, so the screen is read
  // once more before the result is used.
  pty.read_until("", 0, 50ms);
  out.answer = done.get();
  return out;
}

// Without colour the dialog is drawn in the terminal's own colours: no colour sequence at all,
// not even the defaults, where the coloured dialog has them.
TEST(TrustDialog, WithoutColourNoColourSequenceIsWritten) {
  for (bool colour : {true, false}) {
    Pty pty;
    Asked r = ask(pty, true, 0, {{std::string(kHide), "2"}}, colour);
    ASSERT_TRUE(r.answer) << r.answer.error().display();
    EXPECT_FALSE(*r.answer);
    bool coloured = false;
    // 38 and 48 set a foreground and a background colour, 39 and 49 set the defaults. The coloured
    // run must write at least one of them, which shows that the search can find them.
    for (std::string_view sgr : {"\x1b[38", "\x1b[39", "\x1b[48", "\x1b[49"})
      coloured = coloured || pty.shown.find(sgr) != std::string::npos;
    EXPECT_EQ(coloured, colour) << pty.shown;
  }
}

TEST(TrustDialog, KeysChooseAcceptOrDecline) {
  struct Case {
    const char* name;
    std::string keys;
    bool can_persist;
    bool trusted;
    int saves;
  };
  // Each row's keys go out in one write after the first frame. Enter alone accepts, so the dialog
  // opens on its first option. Down moves to the second, where Enter declines. The lone ESC is a
  // key only after the parser is flushed on a silent poll. With can_persist false, "1" accepts
  // without calling save, hence 0 saves.
  const Case cases[] = {
      {"1 accepts", "1", true, true, 1},
      {"enter on the first option", "\r", true, true, 1},
      {"down and enter", "\x1b[B\r", true, false, 0},
      {"down, up and enter", "\x1b[B\x1b[A\r", true, true, 1},
      {"2 declines", "2", true, false, 0},
      {"esc declines", "\x1b", true, false, 0},
      {"ctrl+c declines", "\x03", true, false, 0},
      {"other keys do nothing", "x\t\r", true, true, 1},
      {"a root is trusted for this run only", "1", false, true, 0},
  };
  for (const auto& c : cases) {
    Pty pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    Asked r = ask(pty, c.can_persist, 0, {{std::string(kHide), c.keys}});
    ASSERT_TRUE(r.answer) << c.name << ": " << r.answer.error().display();
    EXPECT_EQ(*r.answer, c.trusted) << c.name;
    EXPECT_EQ(r.saves, c.saves) << c.name;
    // The alternate screen was entered first and left last; the terminal's mode is as it was.
    EXPECT_TRUE(pty.shown.starts_with("\x1b[?1049h")) << c.name;
    // The cursor is shown directly after the alternate screen is left, so the shell gets a visible
    // one.
    EXPECT_NE(pty.shown.rfind("\x1b[?1049l\x1b[?25h"), std::string::npos) << c.name;
    // No frame may hide the cursor again once the alternate screen has been left for the last
    // time.
    EXPECT_GT(pty.shown.rfind("\x1b[?1049l"), pty.shown.rfind(kHide)) << c.name;
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    // The local flags hold echo, line editing and the signal keys, which a shell would miss at
    // once if raw mode stayed on.
    EXPECT_EQ(after.c_lflag, before.c_lflag) << c.name;
  }
}

// Enter calls save, which fails; the error is drawn in the next frame and the dialog stays open.
// The "1" typed then saves again and succeeds, which makes two calls.
TEST(TrustDialog, AFailedSaveIsShownAndAskedAgain) {
  Pty pty;
  Asked r = ask(pty, /*can_persist=*/true, /*failing_saves=*/1, {{std::string(kHide), "\r"}, {"Could not save", "1"}});
  ASSERT_TRUE(r.answer) << r.answer.error().display();
  EXPECT_TRUE(*r.answer);
  EXPECT_EQ(r.saves, 2);
}

// A new size is drawn in full, and the dialog still answers.
TEST(TrustDialog, ANewSizeIsDrawnAgain) {
  Pty pty;
  Asked r = ask(pty, /*can_persist=*/true, 0, {{std::string(kHide), std::string(kResize)}, {std::string(kHide), "2"}});
  ASSERT_TRUE(r.answer) << r.answer.error().display();
  EXPECT_FALSE(*r.answer);
  // The second frame paints the whole dialog again, its first option included.
  const size_t first = pty.shown.find(kHide);
  // A frame's text is written before its cursor is hidden, so a match after the first kHide can
  // only come from the second frame.
  EXPECT_NE(pty.shown.find("trust", first), std::string::npos);
}

// Raw mode is asked for before the alternate screen, and a pipe has no terminal mode to change.
// The call fails there with ENOTTY, so not even an escape sequence may reach the screen.
TEST(TrustDialog, InputThatIsNoTerminalFailsBeforeDrawing) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  Pty pty;
  int saves = 0;
  auto r = run_trust_dialog(pipe_ends[0], pty.slave, {.root = "/work/project", .home = "/home/u"}, true, [&] {
    ++saves;
    return std::expected<void, velmora_program::CliError>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Inappropriate ioctl for device (os error 25)");
  EXPECT_FALSE(pty.read_until("\x1b", 0, 50ms));
  EXPECT_EQ(saves, 0);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// Calls trust_dialog_key directly, without a terminal, to check the effect and the selection left
// behind.
TEST(TrustDialog, KeyTable) {
  namespace input = dovek_tui::custom_terminal::input;
  using input::KeyCode;
  struct Row {
    input::Key key;
    uint8_t selected_before;
    KeyEffect effect;
    uint8_t selected_after;
  };
  // Where a key should move the selection, the row starts on the other option, so that a missing
  // change shows. Ctrl+C declines but leaves the selection at 0, unlike Esc and "2", which set it
  // to 1. Ctrl+1 does nothing, because the control branch returns before the digits are looked at.
  const Row rows[] = {
      {{.code = KeyCode::Up}, 1, KeyEffect::None, 0},
      {{.code = KeyCode::Down}, 0, KeyEffect::None, 1},
      {{.code = KeyCode::Enter}, 0, KeyEffect::Accept, 0},
      {{.code = KeyCode::Enter}, 1, KeyEffect::Decline, 1},
      {{.code = KeyCode::Esc}, 0, KeyEffect::Decline, 1},
      {{.code = KeyCode::Char, .ch = U'1'}, 1, KeyEffect::Accept, 0},
      {{.code = KeyCode::Char, .ch = U'2'}, 0, KeyEffect::Decline, 1},
      {{.code = KeyCode::Char, .ch = U'c', .modifiers = input::mods::kCtrl}, 0, KeyEffect::Decline, 0},
      {{.code = KeyCode::Char, .ch = U'1', .modifiers = input::mods::kCtrl}, 1, KeyEffect::None, 1},
      {{.code = KeyCode::Char, .ch = U'y'}, 0, KeyEffect::None, 0},
      {{.code = KeyCode::Tab}, 1, KeyEffect::None, 1},
  };
  for (const auto& r : rows) {
    dovek_tui::workspace_trust::WorkspaceTrustDialog d("/w", true);
    d.selected = r.selected_before;
    EXPECT_EQ(trust_dialog_key(d, r.key), r.effect) << static_cast<int>(r.key.code) << " " << char(r.key.ch);
    EXPECT_EQ(d.selected, r.selected_after) << static_cast<int>(r.key.code) << " " << char(r.key.ch);
  }
}

// A signal that ends the process while the dialog is up leaves the terminal as it found it: off the
// alternate screen, cursor shown, the line discipline back, and the process ends of that signal.
TEST(TrustDialog, AnEndingSignalPutsTheTerminalBack) {
  for (const int signo : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    Pty pty;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
    // The signal has to end a whole process, so the dialog runs in a child. The test keeps its own
    // descriptors for the terminal and can inspect it afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      const dovek_config::trust::TrustTarget target{.root = "/work/project", .home = "/home/u"};
      (void)run_trust_dialog(pty.slave, pty.slave, target, true,
                             [] { return std::expected<void, velmora_program::CliError>(); });
      ::_exit(12);
    }
    // A complete frame proves that raw mode and the alternate screen are on, so the signal has
    // something to undo.
    ASSERT_TRUE(pty.read_until(kHide));
    // Divides the frame from what is written because of the signal.
    const size_t shown = pty.shown.size();
    ASSERT_EQ(::kill(child, signo), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Restoring the terminal must not swallow the signal: the parent has to see a death by it. A
    // dialog that returned instead would show up as exit status 12.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signo);
    pty.read_until("\x1b[?25h", shown, 2s);
    const std::string after_signal = pty.shown.substr(shown);
    EXPECT_NE(after_signal.find("\x1b[?1049l"), std::string::npos) << after_signal;
    // The last show of the cursor must come after the alternate screen is left.
    EXPECT_GT(after_signal.rfind("\x1b[?25h"), after_signal.find("\x1b[?1049l")) << after_signal;
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

}  // namespace
}  // namespace dovek_chat::program::run_trust
