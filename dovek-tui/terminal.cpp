#include "dovek-tui/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iterator>
#include <mutex>

#include "dovek-tui/alt_screen.h"
#include "fs/file.h"

namespace dovek_tui::terminal {

namespace {

using custom_terminal::terminal::Size;
namespace ct = custom_terminal::terminal;

constexpr std::string_view kPushFlags = "\x1b[>1u";
constexpr std::string_view kPopFlags = "\x1b[<1u";
constexpr std::string_view kModesOn = "\x1b[?2004h\x1b[?1004h";

// Everything the abrupt restore reads is constant-initialised and lock-free: it runs in signal
// handlers, on any thread.
struct RawModeState {
  std::atomic<bool> on{false};
  int fd = -1;
  termios saved{};
  // The terminal's blocking mode, a flag of the open file that the shell shares: as found when
  // raw mode was entered, and as the session's reader had it when raw mode was left (its event
  // loop reads without blocking, and expects to find that again on its return).
  int found_nonblock = -1;
  int raw_nonblock = -1;
};

// Sets or clears O_NONBLOCK on `fd`; async-signal-safe.
void set_nonblock(int fd, int nonblock) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == nonblock) return;
  (void)::fcntl(fd, F_SETFL, (flags & ~O_NONBLOCK) | nonblock);
}

// Hands the terminal back in the blocking mode raw mode found, keeping the session's own.
void put_back_blocking_mode(RawModeState& s) {
  if (s.found_nonblock < 0) return;
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags >= 0) s.raw_nonblock = flags & O_NONBLOCK;
  set_nonblock(s.fd, s.found_nonblock);
}
constinit RawModeState raw_state_now;
RawModeState& raw_state() { return raw_state_now; }
constinit std::atomic<bool> flags_pushed{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<uint64_t>::is_always_lock_free);

// The output of the session whose modes are on, -1 when none, and its viewport, packed.
constinit std::atomic<int> session_out{-1};
constinit std::atomic<uint64_t> session_viewport{0};

void publish_viewport(const custom_terminal::buffer::Rect& area) {
  session_viewport.store(uint64_t{area.x} << 48 | uint64_t{area.y} << 32 | uint64_t{area.width} << 16 | area.height);
}

std::terminate_handler previous_terminate = nullptr;
constinit std::atomic<void (*)()> ending_signal_work{nullptr};
constinit std::atomic<bool> continued{false};
struct sigaction previous_stop_action;
// The dispositions found for the signals that end the process, put back before the signal is
// delivered again. SIGINT only ends it where nothing catches it yet: before the chat's interrupt
// watcher starts (the trust prompt, the resume picker), since raw mode turns Ctrl-C into a key
// and only a signal sent from outside arrives then. The signals after it end the process by
// default too, when someone sends one (`kill -USR1`); they are watched only while nothing else
// of the process catches them.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV,   SIGBUS, SIGFPE,
                                  SIGILL,  SIGINT, SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU};
// From the interrupt on: signals that are the process's own to catch.
constexpr size_t kFirstUncaughtOnly = 8;
static_assert(kEndingSignals[kFirstUncaughtOnly] == SIGINT);
struct sigaction previous_actions[std::size(kEndingSignals)];

bool write_raw(int fd, std::string_view bytes) { return dovek_fs::file::write_all_in_signal(fd, bytes); }

bool leave_raw_mode_now() {
  auto& s = raw_state_now;
  if (!s.on.load()) return true;
  if (::tcsetattr(s.fd, TCSANOW, &s.saved) != 0) return false;
  put_back_blocking_mode(s);
  s.on.store(false);
  return true;
}

// "\x1b[{y+1};{x+1}H" into `out`; returns its length.
size_t move_to(char* out, unsigned x, unsigned y) {
  size_t n = 0;
  auto number = [&](unsigned v) {
    char digits[8];
    size_t d = 0;
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (d > 0) out[n++] = digits[--d];
  };
  out[n++] = '\x1b';
  out[n++] = '[';
  number(y + 1);
  out[n++] = ';';
  number(x + 1);
  out[n++] = 'H';
  return n;
}

// The session restore of a process that is going down: the same steps as the session's end, on
// the file descriptor, once. It first ends whatever the interrupted frame left open (an escape
// sequence, a synchronized update), since another thread may have been drawing, and leaves a
// full-screen view's alternate screen, whose guard will not run.
void restore_abruptly() {
  const int out = session_out.exchange(-1);
  if (out < 0) return;
  const int saved_errno = errno;
  // One write: another thread drawing a frame meanwhile lands before or after the whole
  // sequence, never inside it (a terminal write is not interleaved with another).
  char seq[96];
  size_t n = 0;
  auto add = [&](std::string_view part) {
    for (char c : part) seq[n++] = c;
  };
  add("\x18\x1b[?2026l");
  // The viewport is on the main screen.
  if (alt_screen::holders().load() > 0) add("\x1b[?1049l");
  const uint64_t area = session_viewport.load();
  const auto x = static_cast<unsigned>(area >> 48), y = static_cast<unsigned>((area >> 32) & 0xffff);
  if ((area & 0xffff) != 0 && ((area >> 16) & 0xffff) != 0) {
    n += move_to(seq + n, x, y);
    add("\x1b[J");
  }
  if (flags_pushed.exchange(false)) add(kPopFlags);
  // Unlike the session's own end, the cursor is shown even when raw mode stays: the process is
  // going, and a terminal left without a cursor is worse than one left raw.
  add("\x1b[?2004l\x1b[?1004l\x1b[?25h\x1b[0 q");
  (void)leave_raw_mode_now();
  (void)write_raw(out, std::string_view(seq, n));
  errno = saved_errno;
}

[[noreturn]] void on_fatal_error() {
  restore_abruptly();
  if (previous_terminate) previous_terminate();
  std::abort();
}

// Restores the terminal, then lets the signal do what it would have done without this handler:
// a fault the kernel raised happens again when the instruction is retried; any other signal is
// sent again, and is delivered when the handler returns.
void on_ending_signal(int signo, siginfo_t* info, void*) {
  restore_abruptly();
  const int saved_errno = errno;
  if (auto work = ending_signal_work.load()) work();
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (kEndingSignals[i] == signo) ::sigaction(signo, &previous_actions[i], nullptr);
  const bool fault = signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE || signo == SIGILL;
  if (!fault || info == nullptr || info->si_code <= 0) ::raise(signo);
  errno = saved_errno;
}

// Steps 2 to 4 of initialisation with write(2) alone, for the return from a stop.
void switch_modes_on_now(int out, bool push_flags) {
  auto& s = raw_state_now;
  termios found{};
  if (s.fd < 0 || ::tcgetattr(s.fd, &found) != 0) return;
  termios raw = found;
  ::cfmakeraw(&raw);
  if (::tcsetattr(s.fd, TCSANOW, &raw) != 0) return;
  const int flags = ::fcntl(s.fd, F_GETFL);
  s.found_nonblock = flags < 0 ? -1 : flags & O_NONBLOCK;
  if (s.found_nonblock >= 0 && s.raw_nonblock >= 0) set_nonblock(s.fd, s.raw_nonblock);
  s.saved = found;
  s.on.store(true);
  if (push_flags && !flags_pushed.exchange(true)) (void)write_raw(out, kPushFlags);
  (void)write_raw(out, kModesOn);
}

void on_stop_signal(int signo) {
  const int saved_errno = errno;
  const int out = session_out.load();
  // Only modes that are on now come back: the external editor has them off while it runs.
  const bool modes = out >= 0 && raw_state_now.on.load();
  const bool pushed = modes && flags_pushed.load();
  const bool alt = modes && alt_screen::holders().load() > 0;
  if (modes) {
    restore_abruptly();
    session_out.store(out);
  }
  // Stopped here, as without this handler; a stop the kernel discards (an orphaned process
  // group) returns at once.
  struct sigaction mine {};
  ::sigaction(signo, &previous_stop_action, &mine);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signo);
  sigset_t before;
  ::pthread_sigmask(SIG_UNBLOCK, &stop, &before);
  ::raise(signo);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(signo, &mine, nullptr);
  if (modes) {
    if (alt) (void)write_raw(out, "\x1b[?1049h");
    switch_modes_on_now(out, pushed);
    continued.store(true);
    // The chat hears of it as of a continue from the shell, also when the stop was discarded.
    ::raise(SIGCONT);
  }
  errno = saved_errno;
}

void install_fatal_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(on_fatal_error);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction found {};
      if (::sigaction(kEndingSignals[i], nullptr, &found) != 0) continue;
      // An ignored signal (SIGHUP under nohup) stays ignored.
      if (!(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_IGN) continue;
      // An interrupt someone already catches is theirs: it stops a turn, not the process.
      if (i >= kFirstUncaughtOnly && ((found.sa_flags & SA_SIGINFO) || found.sa_handler != SIG_DFL)) continue;
      previous_actions[i] = found;
      struct sigaction mine {};
      mine.sa_sigaction = on_ending_signal;
      mine.sa_flags = SA_SIGINFO;
      sigemptyset(&mine.sa_mask);
      ::sigaction(kEndingSignals[i], &mine, nullptr);
    }
    struct sigaction found {};
    if (::sigaction(SIGTSTP, nullptr, &found) == 0 && !(found.sa_flags & SA_SIGINFO) && found.sa_handler == SIG_DFL) {
      previous_stop_action = found;
      struct sigaction mine {};
      mine.sa_handler = on_stop_signal;
      mine.sa_flags = SA_RESTART;
      sigemptyset(&mine.sa_mask);
      ::sigaction(SIGTSTP, &mine, nullptr);
    }
  });
}

// Steps 2 to 4 of initialisation, shared with the return from the external editor; written
// straight to `out`, ahead of anything the terminal object holds.
IoResult switch_modes_on(int in, int out) {
  if (auto r = enable_raw_mode(in); !r) return r;
  if (!keyboard_enhancement_pushed().exchange(true)) {
    if (auto r = dovek_fs::file::write_all_waiting(out, kPushFlags); !r) {
      keyboard_enhancement_pushed().store(false);
      return r;
    }
  }
  return dovek_fs::file::write_all_waiting(out, kModesOn);
}

}  // namespace

std::string TuiError::message() const {
  if (std::holds_alternative<NotATty>(kind)) return "TUI requires a terminal; stdout is not a TTY";
  return "terminal io: " + std::get<Io>(kind).error.message();
}

std::atomic<bool>& keyboard_enhancement_pushed() { return flags_pushed; }

IoResult enable_raw_mode(int fd) {
  auto& s = raw_state();
  if (s.on.load()) return {};
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(IoError::last_os_error());
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(IoError::last_os_error());
  const int flags = ::fcntl(fd, F_GETFL);
  s.found_nonblock = flags < 0 ? -1 : flags & O_NONBLOCK;
  if (s.found_nonblock >= 0 && s.raw_nonblock >= 0 && s.fd == fd) set_nonblock(fd, s.raw_nonblock);
  s.fd = fd;
  s.saved = saved;
  s.on.store(true);
  return {};
}

IoResult disable_raw_mode() {
  auto& s = raw_state();
  if (!s.on.load()) return {};
  if (::tcsetattr(s.fd, TCSANOW, &s.saved) != 0) return std::unexpected(IoError::last_os_error());
  put_back_blocking_mode(s);
  s.on.store(false);
  return {};
}

IoResult push_keyboard_enhancement_flags(Terminal& terminal) {
  const int in = raw_state().fd >= 0 ? raw_state().fd : STDIN_FILENO;
  if (auto r = terminal.flush(); !r) return r;
  if (auto r = switch_modes_on(in, terminal.writer().fd()); !r) return r;
  terminal.invalidate_previous_buffer();
  return {};
}

void restore_after_fatal_error() { restore_abruptly(); }

void set_ending_signal_work(void (*work)()) { ending_signal_work.store(work); }

bool take_continued() { return continued.exchange(false); }

FatalRestore::FatalRestore(int out) {
  install_fatal_hook();
  int none = -1;
  if (!session_out.compare_exchange_strong(none, out)) return;
  out_ = out;
  // No viewport to erase: the screen is the caller's own.
  session_viewport.store(0);
}

FatalRestore::~FatalRestore() {
  int mine = out_;
  if (mine >= 0) session_out.compare_exchange_strong(mine, -1);
}

std::expected<std::unique_ptr<TuiSession>, TuiError> TuiSession::init() { return init(STDIN_FILENO, STDOUT_FILENO); }

std::expected<std::unique_ptr<TuiSession>, TuiError> TuiSession::init(int in, int out) {
  if (::isatty(out) != 1) return std::unexpected(TuiError::not_a_tty());
  install_fatal_hook();
  // From here on a signal or a fatal error puts back whatever modes are on.
  session_viewport.store(0);
  session_out.store(out);
  auto failed = [](IoError e) {
    restore_abruptly();
    return std::unexpected(TuiError::io(std::move(e)));
  };
  if (auto r = switch_modes_on(in, out); !r) {
    // Input that is not a terminal: nothing was switched on.
    if (!raw_state_now.on.load()) session_out.store(-1);
    return failed(r.error());
  }
  auto made = Terminal::with_options(in, out);
  if (!made) return failed(made.error());
  std::unique_ptr<TuiSession> s(new TuiSession(std::move(*made), /*modes=*/true));
  s->terminal_.observe_viewport(publish_viewport);
  auto size = s->terminal_.size();
  if (!size) return std::unexpected(TuiError::io(size.error()));
  const uint16_t y = s->terminal_.viewport_area().y;
  s->terminal_.set_viewport_area(
      ct::Rect{.x = 0, .y = y, .width = size->width, .height = static_cast<uint16_t>(y == 65535 ? 0 : 1)});
  return s;
}

std::unique_ptr<TuiSession> TuiSession::headless(int out, int err, Size screen) {
  std::unique_ptr<TuiSession> s(new TuiSession(Terminal::fixed(out, screen), /*modes=*/false));
  s->terminal_.set_error_output(err);
  s->terminal_.set_viewport_area(ct::Rect{.x = 0, .y = 0, .width = screen.width, .height = 1});
  return s;
}

TuiSession::~TuiSession() {
  Terminal& t = terminal_;
  const auto area = t.viewport_area();
  if (!area.empty()) (void)ct::clear_viewport(t, area.x, area.y);
  if (!modes_) return;
  if (keyboard_enhancement_pushed().exchange(false)) (void)t.write_and_flush(kPopFlags);
  if (t.write("\x1b[?2004l"))
    if (t.write("\x1b[?1004l")) (void)t.flush();
  if (disable_raw_mode()) (void)t.show_cursor();
  int mine = t.writer().fd();
  session_out.compare_exchange_strong(mine, -1);
}

IoResult TuiSession::reset_for_session_swap() {
  transcript_rows_ = 0;
  if (auto r = ct::clear_screen_and_scrollback_synchronized(terminal_); !r) return r;
  auto size = terminal_.size();
  if (!size) return std::unexpected(size.error());
  terminal_.set_viewport_area(ct::Rect{.x = 0, .y = 0, .width = size->width, .height = 1});
  terminal_.set_history_rows_visible(0);
  terminal_.invalidate_previous_buffer();
  return {};
}

}  // namespace dovek_tui::terminal
