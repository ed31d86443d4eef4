#include "dovek-tui/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <vector>

#include "dovek-tui/alt_screen.h"
#include "dovek-tui/custom_terminal/terminal_testing.h"
#include "log/log.h"

namespace dovek_tui::terminal {
namespace {

using custom_terminal::terminal_testing::Capture;

// A pseudo-terminal of 30 x 10 whose cursor report is waiting to be read.
struct Pty {
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    winsize ws{.ws_row = 10, .ws_col = 30, .ws_xpixel = 0, .ws_ypixel = 0};
    EXPECT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  void answer_cursor(std::string_view report) {
    EXPECT_EQ(::write(master, report.data(), report.size()), ssize_t(report.size()));
  }
  std::string output() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  termios mode() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  int master = -1, slave = -1;
};

TEST(TuiSession, InitAndRestore) {
  Pty pty;
  termios before = pty.mode();
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  // Raw already, so that the line discipline does not echo the report written below.
  ASSERT_TRUE(enable_raw_mode(pty.slave));
  pty.answer_cursor("ab\x1b[5;1R");
  {
    auto s = TuiSession::init(pty.slave, pty.slave);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(pty.output(), "\x1b[>1u\x1b[?2004h\x1b[?1004h\x1b[6n");
    EXPECT_EQ((*s)->terminal().viewport_area(),
              (custom_terminal::buffer::Rect{.x = 0, .y = 4, .width = 30, .height = 1}));
    EXPECT_EQ(pty.mode().c_lflag & (ICANON | ECHO), 0u);
    EXPECT_TRUE(keyboard_enhancement_pushed().load());
    EXPECT_EQ((*s)->terminal().take_early_input().size(), 2u) << "keys typed before the answer are kept";

    // A second session while the flags are pushed does not push them again.
    pty.answer_cursor("\x1b[5;1R");
    auto second = TuiSession::init(pty.slave, pty.slave);
    ASSERT_TRUE(second);
    EXPECT_EQ(pty.output(), "\x1b[?2004h\x1b[?1004h\x1b[6n");
    (*second)->terminal().set_viewport_area({});
    second->reset();
    EXPECT_EQ(pty.output(), "\x1b[<1u\x1b[?2004l\x1b[?1004l\x1b[?25h\x1b[0 q") << "no viewport: nothing erased";
    EXPECT_FALSE(keyboard_enhancement_pushed().load());
    ASSERT_TRUE(enable_raw_mode(pty.slave));
  }
  EXPECT_EQ(pty.output(), "\x1b[5;1H\x1b[J\x1b[?2004l\x1b[?1004l\x1b[?25h\x1b[0 q")
      << "the flags were popped once, by whoever restored first";
  termios after = pty.mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// Keys that come in the same read as the cursor report, after it, are kept too: they were
// typed at start-up and are the user's.
TEST(TuiSession, KeysReadWithTheCursorReportAreKept) {
  Pty pty;
  ASSERT_TRUE(enable_raw_mode(pty.slave));
  pty.answer_cursor("a\x1b[3;1Rbc\x1b[A");
  {
    auto s = TuiSession::init(pty.slave, pty.slave);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->terminal().viewport_area().y, 2);
    using custom_terminal::input::Event;
    using custom_terminal::input::Key;
    using custom_terminal::input::KeyCode;
    auto ch = [](char32_t c) { return Event(Key{.code = KeyCode::Char, .ch = c, .number = 0, .modifiers = 0}); };
    EXPECT_EQ((*s)->terminal().take_early_input(),
              (std::vector<Event>{ch('a'), ch('b'), ch('c'),
                                  Event(Key{.code = KeyCode::Up, .ch = 0, .number = 0, .modifiers = 0})}));
  }
  (void)pty.output();
}

bool nonblocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The chat's reader makes the terminal non-blocking, a flag of the open file that the shell
// shares: leaving raw mode hands it back as found, and coming back gives the reader its own.
TEST(RawMode, LeavesTheBlockingModeItFound) {
  for (const bool found : {false, true}) {
    SCOPED_TRACE(found ? "found non-blocking" : "found blocking");
    Pty pty;
    if (found) ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(enable_raw_mode(pty.slave));
    ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(disable_raw_mode());
    EXPECT_EQ(nonblocking(pty.slave), found) << "left for an editor";
    ASSERT_TRUE(enable_raw_mode(pty.slave));
    EXPECT_TRUE(nonblocking(pty.slave)) << "back from it";
    ASSERT_TRUE(disable_raw_mode());
    EXPECT_EQ(nonblocking(pty.slave), found) << "at the end";
  }
}

TEST(TuiSession, UnreadableCursorStartsAtTheOrigin) {
  Pty pty;
  dovek_log::Capture logs;
  pty.answer_cursor("x");  // typed input, no report: the query gives up after its wait
  auto s = TuiSession::init(pty.slave, pty.slave);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->terminal().viewport_area().y, 0);
  auto events = logs.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message,
            "failed to read initial cursor position; defaulting to origin: The cursor position could not be read");
}

TEST(TuiSession, ACursorOnTheLastPossibleRowGivesAnEmptyBand) {
  Pty pty;
  ASSERT_TRUE(enable_raw_mode(pty.slave));
  pty.answer_cursor("\x1b[65536;1R");
  auto s = TuiSession::init(pty.slave, pty.slave);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->terminal().viewport_area(),
            (custom_terminal::buffer::Rect{.x = 0, .y = 65535, .width = 30, .height = 0}));
}

TEST(TuiSession, NotATerminal) {
  Capture io;
  auto s = TuiSession::init(io.out, io.out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "TUI requires a terminal; stdout is not a TTY");
  EXPECT_EQ(io.take(), "");
  EXPECT_EQ(TuiError::io(IoError::from_errno(EIO)).message(), "terminal io: Input/output error (os error 5)");
  // Output to a terminal, input from elsewhere: refused with nothing written.
  Pty pty;
  auto from_a_file = TuiSession::init(io.out, pty.slave);
  ASSERT_FALSE(from_a_file);
  EXPECT_EQ(from_a_file.error().message(), "terminal io: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(pty.output(), "");
  restore_after_fatal_error();
  EXPECT_EQ(pty.output(), "") << "no session to put back";
}

TEST(TuiSession, SwapResetWipesAndRestartsAtTheTop) {
  Capture io;
  {
    auto s = TuiSession::headless(io.out, io.err, {.width = 12, .height = 8});
    s->terminal().set_viewport_area({.x = 0, .y = 5, .width = 12, .height = 3});
    s->terminal().set_history_rows_visible(4);
    s->add_transcript_rows(7);
    ASSERT_TRUE(s->reset_for_session_swap());
    EXPECT_EQ(io.take(), "\x1b[?2026h\x1b[?25l\x1b[r\x1b[0m\x1b[H\x1b[2J\x1b[3J\x1b[H\x1b[?2026l");
    EXPECT_EQ(s->terminal().viewport_area(), (custom_terminal::buffer::Rect{.x = 0, .y = 0, .width = 12, .height = 1}));
    EXPECT_EQ(s->terminal().history_rows_visible(), 0);
    EXPECT_EQ(s->transcript_rows(), 0u);
    io.break_output();
    auto failed = s->reset_for_session_swap();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No space left on device (os error 28)");
  }
}

TEST(ExternalEditor, ReturnRestoresModesOnceAndRepaints) {
  Pty pty;
  pty.answer_cursor("\x1b[1;1R");
  auto s = TuiSession::init(pty.slave, pty.slave);
  ASSERT_TRUE(s);
  pty.output();
  Terminal& t = (*s)->terminal();
  // What the suspension leaves: flags popped, raw mode off.
  keyboard_enhancement_pushed().store(false);
  ASSERT_TRUE(disable_raw_mode());
  t.current_buffer().set_stringn(0, 0, "x", 30, {});
  ASSERT_TRUE(custom_terminal::terminal::flush_buffer_diff(t));
  t.swap_buffers();
  ASSERT_TRUE(t.flush());
  pty.output();
  ASSERT_TRUE(push_keyboard_enhancement_flags(t));
  ASSERT_TRUE(push_keyboard_enhancement_flags(t));
  EXPECT_EQ(pty.output(), "\x1b[>1u\x1b[?2004h\x1b[?1004h\x1b[?2004h\x1b[?1004h");
  EXPECT_EQ(pty.mode().c_lflag & ICANON, 0u);
  // The same frame again is repainted whole.
  t.current_buffer().set_stringn(0, 0, "x", 30, {});
  ASSERT_TRUE(custom_terminal::terminal::flush_buffer_diff(t));
  ASSERT_TRUE(t.flush());
  EXPECT_NE(pty.output().find("\x1b[1;1Hx"), std::string::npos);
}

// What the process writes when it goes down with the session below on: the session's restore
// steps, after closing whatever frame it was drawing.
constexpr std::string_view kFrameClosed = "\x18\x1b[?2026l";
constexpr std::string_view kSessionRestore = "\x1b[5;1H\x1b[J\x1b[<1u\x1b[?2004l\x1b[?1004l\x1b[?25h\x1b[0 q";
const std::string kAbruptRestore = std::string(kFrameClosed) + std::string(kSessionRestore);

TEST(FatalErrorHook, RestoresTheLiveSessionOnce) {
  Pty pty;
  ASSERT_TRUE(enable_raw_mode(pty.slave));
  pty.answer_cursor("\x1b[5;1R");
  auto s = TuiSession::init(pty.slave, pty.slave);
  ASSERT_TRUE(s);
  pty.output();
  restore_after_fatal_error();
  EXPECT_EQ(pty.output(), kAbruptRestore);
  EXPECT_NE(pty.mode().c_lflag & ICANON, 0u);
  EXPECT_FALSE(keyboard_enhancement_pushed().load());
  restore_after_fatal_error();
  EXPECT_EQ(pty.output(), "") << "once";
  s->reset();
  pty.output();
  restore_after_fatal_error();
  EXPECT_EQ(pty.output(), "") << "nothing without a session";
}

// The hook shows the cursor even when raw mode cannot be left, as when the terminal's input has
// gone; only the session's own end ties the one to the other.
TEST(FatalErrorHook, ShowsTheCursorEvenWhenRawModeCannotBeLeft) {
  Pty pty;
  const int in = ::dup(pty.slave);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(enable_raw_mode(in));
  pty.answer_cursor("\x1b[5;1R");
  auto s = TuiSession::init(in, pty.slave);
  ASSERT_TRUE(s);
  pty.output();
  // The input is no terminal any more: putting its modes back fails.
  const int kept = ::dup(in);
  int not_a_tty[2];
  ASSERT_EQ(::pipe(not_a_tty), 0);
  ASSERT_EQ(::dup2(not_a_tty[0], in), in);
  restore_after_fatal_error();
  EXPECT_EQ(pty.output(), kAbruptRestore);
  // The terminal back under the same number, so that the session ends as usual.
  ASSERT_EQ(::dup2(kept, in), in);
  s->reset();
  ASSERT_TRUE(disable_raw_mode());
  for (int fd : {kept, not_a_tty[0], not_a_tty[1], in}) ::close(fd);
}

// A process that runs a session on the pseudo-terminal and then meets `end`: it must go down the
// way `end` takes it, with the terminal put back.
struct Ending {
  const char* name;
  int signal;  // the one the process dies of
  void (*end)();
  bool full_screen = false;  // a view on the alternate screen is open
};

void fault() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(EndingSignals, PutTheTerminalBackThenEndTheProcessAsTheSignalWould) {
  std::vector<Ending> endings = {
      {"SIGTERM", SIGTERM, [] { ::kill(::getpid(), SIGTERM); }},
      {"SIGHUP", SIGHUP, [] { ::kill(::getpid(), SIGHUP); }},
      {"SIGQUIT", SIGQUIT, [] { ::kill(::getpid(), SIGQUIT); }},
      // Signals that end a process only by default, sent from outside.
      {"SIGUSR1", SIGUSR1, [] { ::kill(::getpid(), SIGUSR1); }},
      {"SIGUSR2", SIGUSR2, [] { ::kill(::getpid(), SIGUSR2); }},
      {"SIGXCPU", SIGXCPU, [] { ::kill(::getpid(), SIGXCPU); }},
      {"SIGTERM in a full-screen view", SIGTERM, [] { ::kill(::getpid(), SIGTERM); }, true},
      {"std::terminate", SIGABRT, [] { std::terminate(); }},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer reports the fault itself instead of dying of it.
  endings.push_back({"a fault", SIGSEGV, fault});
#endif
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    Pty pty;
    const termios before = pty.mode();
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // Raw before the cursor report comes, so that it is not echoed.
      if (!enable_raw_mode(pty.slave)) ::_exit(10);
      (void)!::write(ready[1], "r", 1);
      auto s = TuiSession::init(pty.slave, pty.slave);
      if (!s) ::_exit(11);
      std::optional<alt_screen::AltScreenGuard> view;
      if (e.full_screen) view.emplace(*alt_screen::AltScreenGuard::enter(pty.slave));
      ::fcntl(pty.slave, F_SETFL, ::fcntl(pty.slave, F_GETFL) | O_NONBLOCK);  // as the reader leaves it
      e.end();
      ::_exit(12);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    pty.answer_cursor("\x1b[5;1R");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), e.signal);
    const std::string left = e.full_screen ? "\x1b[?1049h\x1b[?25l" : "";
    const std::string back = e.full_screen ? "\x1b[?1049l" : "";
    EXPECT_EQ(pty.output(), "\x1b[>1u\x1b[?2004h\x1b[?1004h\x1b[6n" + left + std::string(kFrameClosed) + back +
                                std::string(kSessionRestore));
    const termios after = pty.mode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_FALSE(nonblocking(pty.slave)) << "the shell's terminal blocks again";
  }
}

// The restore goes out in one write, so that a frame another thread draws meanwhile lands before
// or after it, never between its sequences (a stop found the frame's hidden cursor after them).
TEST(FatalErrorHook, RestoresInOneWrite) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  {
    FatalRestore hook(pair[0]);
    restore_after_fatal_error();
  }
  std::vector<std::string> writes;
  char buf[256];
  for (ssize_t n; (n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) writes.emplace_back(buf, n);
  EXPECT_EQ(writes, std::vector<std::string>{"\x18\x1b[?2026l\x1b[?2004l\x1b[?1004l\x1b[?25h\x1b[0 q"});
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace dovek_tui::terminal
