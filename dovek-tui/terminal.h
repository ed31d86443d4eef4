#pragma once

// The interactive terminal session: it switches the terminal into the interface's modes (raw
// input, the disambiguating keyboard flag, bracketed paste, focus reports), owns the inline
// viewport's terminal, and puts everything back when it goes, also when the process dies of an
// internal error. Restoring never fails: a failing step only skips the steps chained behind it.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "dovek-tui/custom_terminal/terminal.h"
#include "fs/io_error.h"

namespace dovek_tui::terminal {

using custom_terminal::terminal::IoResult;
using custom_terminal::terminal::Terminal;
using dovek_fs::io::IoError;

// The interface's terminal error.
struct TuiError {
  struct NotATty {};
  struct Io {
    IoError error;
  };
  std::variant<NotATty, Io> kind;

  static TuiError not_a_tty() { return TuiError{NotATty{}}; }
  static TuiError io(IoError e) { return TuiError{Io{std::move(e)}}; }
  std::string message() const;
};

// Whether the keyboard enhancement flags are pushed onto the terminal now. Only swapped
// atomically: the fatal-error hook may run on any thread.
std::atomic<bool>& keyboard_enhancement_pushed();

// Raw input on `fd`, remembering the mode found; the first enable of a run keeps that mode. The
// blocking mode that the last raw period ended with comes back with it.
[[nodiscard]] IoResult enable_raw_mode(int fd);
// Puts back the mode `enable_raw_mode` found, the blocking mode too; nothing to do when raw mode
// is off.
[[nodiscard]] IoResult disable_raw_mode();

// After the external editor: the interface's modes back on, and the next frame repaints the whole
// viewport, which the editor drew over.
[[nodiscard]] IoResult push_keyboard_enhancement_flags(Terminal& terminal);

// What the process does when it goes down with a session's modes on (a fatal error, or a signal
// that ends it: SIGTERM, SIGHUP, SIGQUIT, SIGABRT, the faults, and SIGINT, SIGUSR1, SIGUSR2,
// SIGVTALRM and SIGXCPU while nothing else catches them), once, errors ignored, with write(2)
// alone: the session's restore steps (viewport erased, flags popped, paste and focus reports off,
// raw mode off, cursor shown, default cursor shape). Nothing without such a session.
// The signal then ends the process as it would have without the interface.
void restore_after_fatal_error();
// Work the process owes before such a signal ends it, run after the restore (the chat's own child
// processes, which no destructor will end then): async-signal-safe; none to clear.
void set_ending_signal_work(void (*work)());
// A stop signal (SIGTSTP) with a session's modes on hands the shell a normal terminal first, with
// the same restore steps, and switches the modes back on when the process goes on: whether that
// happened since the last ask, so that the next frame repaints the whole viewport, which the shell
// drew over.
[[nodiscard]] bool take_continued();

// While it lives, the same restore covers a screen drawn on `out` before any session, such as the
// start-up trust prompt (raw mode, the alternate screen, a hidden cursor). Declared before the
// guards that switch those modes, so that it outlives them.
class FatalRestore {
 public:
  explicit FatalRestore(int out);
  FatalRestore(const FatalRestore&) = delete;
  FatalRestore& operator=(const FatalRestore&) = delete;
  ~FatalRestore();

 private:
  int out_ = -1;  // -1 when a session held the restore already
};

class TuiSession {
 public:
  // The session on standard input and output; NotATty, with no mode changed, when standard
  // output is not a terminal.
  [[nodiscard]] static std::expected<std::unique_ptr<TuiSession>, TuiError> init();
  [[nodiscard]] static std::expected<std::unique_ptr<TuiSession>, TuiError> init(int in, int out);
  // A session drawing on `out` with a screen of the given size and no terminal modes switched:
  // for outputs that are not terminals (tests, drivers). Release problems of the terminal go to
  // `err`.
  static std::unique_ptr<TuiSession> headless(int out, int err, custom_terminal::terminal::Size screen);

  TuiSession(const TuiSession&) = delete;
  TuiSession& operator=(const TuiSession&) = delete;
  // Erases the viewport and restores the modes; never fails.
  ~TuiSession();

  // Screen and scrollback wiped, the viewport restarted as one row at the top, for another
  // conversation.
  [[nodiscard]] IoResult reset_for_session_swap();

  Terminal& terminal() { return terminal_; }
  // Rows of transcript written above the viewport since the session (or the last swap) began.
  size_t transcript_rows() const { return transcript_rows_; }
  void add_transcript_rows(size_t n) { transcript_rows_ += n; }

 private:
  TuiSession(Terminal terminal, bool modes) : terminal_(std::move(terminal)), modes_(modes) {}
  Terminal terminal_;
  bool modes_;
  size_t transcript_rows_ = 0;
};

}  // namespace dovek_tui::terminal
