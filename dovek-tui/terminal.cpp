#include "dovek-tui/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include "fs/file.h"

namespace dovek_tui::terminal {

namespace {

using custom_terminal::terminal::Size;
namespace ct = custom_terminal::terminal;

constexpr std::string_view kPushFlags = "\x1b[>1u";
constexpr std::string_view kPopFlags = "\x1b[<1u";
constexpr std::string_view kModesOn = "\x1b[?2004h\x1b[?1004h";

struct RawModeState {
  std::atomic<bool> on{false};
  int fd = -1;
  termios saved{};
};
RawModeState& raw_state() {
  static RawModeState s;
  return s;
}

// Standard output of the session that installed the fatal-error hook.
std::atomic<int> hook_out{-1};
std::terminate_handler previous_terminate = nullptr;

void write_ignoring(int fd, std::string_view bytes) { (void)dovek_fs::file::write_all(fd, bytes); }

[[noreturn]] void on_fatal_error() {
  restore_after_fatal_error(hook_out.load());
  if (previous_terminate) previous_terminate();
  std::abort();
}

void install_fatal_hook(int out) {
  static std::once_flag once;
  hook_out.store(out);
  std::call_once(once, [] { previous_terminate = std::set_terminate(on_fatal_error); });
}

// Steps 2 to 4 of initialisation, shared with the return from the external editor; written
// straight to `out`, ahead of anything the terminal object holds.
IoResult switch_modes_on(int in, int out) {
  if (auto r = enable_raw_mode(in); !r) return r;
  if (!keyboard_enhancement_pushed().exchange(true)) {
    if (auto r = dovek_fs::file::write_all(out, kPushFlags); !r) {
      keyboard_enhancement_pushed().store(false);
      return r;
    }
  }
  return dovek_fs::file::write_all(out, kModesOn);
}

}  // namespace

std::string TuiError::message() const {
  if (std::holds_alternative<NotATty>(kind)) return "TUI requires a terminal; stdout is not a TTY";
  return "terminal io: " + std::get<Io>(kind).error.message();
}

std::atomic<bool>& keyboard_enhancement_pushed() {
  static std::atomic<bool> pushed{false};
  return pushed;
}

IoResult enable_raw_mode(int fd) {
  auto& s = raw_state();
  if (s.on.load()) return {};
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(IoError::last_os_error());
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return std::unexpected(IoError::last_os_error());
  s.fd = fd;
  s.saved = saved;
  s.on.store(true);
  return {};
}

IoResult disable_raw_mode() {
  auto& s = raw_state();
  if (!s.on.load()) return {};
  if (::tcsetattr(s.fd, TCSANOW, &s.saved) != 0) return std::unexpected(IoError::last_os_error());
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

void restore_after_fatal_error(int out) {
  if (keyboard_enhancement_pushed().exchange(false)) write_ignoring(out, kPopFlags);
  if (dovek_fs::file::write_all(out, "\x1b[?2004l")) write_ignoring(out, "\x1b[?1004l");
  (void)disable_raw_mode();
  write_ignoring(out, "\x1b[?25h");
}

std::expected<std::unique_ptr<TuiSession>, TuiError> TuiSession::init() { return init(STDIN_FILENO, STDOUT_FILENO); }

std::expected<std::unique_ptr<TuiSession>, TuiError> TuiSession::init(int in, int out) {
  if (::isatty(out) != 1) return std::unexpected(TuiError::not_a_tty());
  if (auto r = switch_modes_on(in, out); !r) return std::unexpected(TuiError::io(r.error()));
  install_fatal_hook(out);
  auto made = Terminal::with_options(in, out);
  if (!made) return std::unexpected(TuiError::io(made.error()));
  std::unique_ptr<TuiSession> s(new TuiSession(std::move(*made), /*modes=*/true));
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
