#include "dovek-tui/terminal.h"

#include <termios.h>
#include <unistd.h>

#include "fs/file.h"

namespace dovek_tui::terminal {

namespace {

constexpr std::string_view kDefaultCursorShape = "\x1b[0 q";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
// Erase the whole screen and home the cursor: the next session starts on a clean viewport.
constexpr std::string_view kClearViewport = "\x1b[2J\x1b[H";

void report(int err, std::string_view what, const IoError& e) {
  std::string line = std::string(what) + e.message() + "\n";
  (void)dovek_fs::file::write_all(err, line);
}

}  // namespace

InlineTerminal::~InlineTerminal() {
  if (auto r = write(kDefaultCursorShape); !r) report(err_, "Failed to reset the cursor style: ", r.error());
  if (cursor_hidden_) {
    // Writes reach the descriptor unbuffered, so there is nothing left to flush after this.
    if (auto r = write(kShowCursor); !r) report(err_, "Failed to show the cursor: ", r.error());
    else cursor_hidden_ = false;
  }
  std::vector<std::string>().swap(current_);
  std::vector<std::string>().swap(previous_);
}

std::expected<void, IoError> InlineTerminal::write(std::string_view bytes) {
  return dovek_fs::file::write_all(out_, bytes);
}

std::expected<void, IoError> InlineTerminal::hide_cursor() {
  auto r = write(kHideCursor);
  if (r) cursor_hidden_ = true;
  return r;
}

std::expected<void, IoError> InlineTerminal::show_cursor() {
  auto r = write(kShowCursor);
  if (r) cursor_hidden_ = false;
  return r;
}

struct TuiSession::SavedMode {
  termios mode{};
};

TuiSession::TuiSession(int in, int out, int err) : in_(in), err_(err), terminal_(out, err) {}

std::expected<std::unique_ptr<TuiSession>, IoError> TuiSession::open(int in, int out, int err) {
  std::unique_ptr<TuiSession> s(new TuiSession(in, out, err));
  if (::isatty(in) == 1) {
    auto saved = std::make_unique<SavedMode>();
    if (::tcgetattr(in, &saved->mode) != 0) return std::unexpected(IoError::last_os_error());
    termios raw = saved->mode;
    ::cfmakeraw(&raw);
    if (::tcsetattr(in, TCSANOW, &raw) != 0) return std::unexpected(IoError::last_os_error());
    s->saved_mode_ = std::move(saved);
  }
  return s;
}

TuiSession::~TuiSession() {
  if (saved_mode_ && ::tcsetattr(in_, TCSANOW, &saved_mode_->mode) != 0)
    report(err_, "Failed to restore the terminal mode: ", IoError::last_os_error());
}

std::expected<void, IoError> TuiSession::reset_for_session_swap() {
  terminal_.current_frame().clear();
  terminal_.previous_frame().clear();
  transcript_rows_ = 0;
  return terminal_.write(kClearViewport);
}

}  // namespace dovek_tui::terminal
