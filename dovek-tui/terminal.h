#pragma once

// The interactive terminal: the inline terminal object the interface draws through, and the
// terminal session that owns it together with the terminal's input mode. Releasing either puts
// the terminal back the way the shell expects, and never fails: problems go to standard error.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fs/io_error.h"

namespace dovek_tui::terminal {

using dovek_fs::io::IoError;

class InlineTerminal {
 public:
  // Draws on `out`; release problems are reported on `err`. Neither descriptor is owned.
  explicit InlineTerminal(int out, int err = 2) : out_(out), err_(err) {}
  InlineTerminal(const InlineTerminal&) = delete;
  InlineTerminal& operator=(const InlineTerminal&) = delete;
  // Default cursor shape, cursor shown again if this object hid it, both frames freed.
  ~InlineTerminal();

  [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes);
  [[nodiscard]] std::expected<void, IoError> hide_cursor();
  [[nodiscard]] std::expected<void, IoError> show_cursor();
  bool cursor_hidden() const { return cursor_hidden_; }

  // The frame being drawn and the one last shown, one text per row.
  std::vector<std::string>& current_frame() { return current_; }
  std::vector<std::string>& previous_frame() { return previous_; }

 private:
  int out_;
  int err_;
  bool cursor_hidden_ = false;
  std::vector<std::string> current_;
  std::vector<std::string> previous_;
};

class TuiSession {
 public:
  // Takes `in` into raw mode when it is a terminal and draws on `out`; problems on releasing go
  // to `err`. The descriptors stay open and are not owned.
  [[nodiscard]] static std::expected<std::unique_ptr<TuiSession>, IoError> open(int in, int out, int err = 2);
  TuiSession(const TuiSession&) = delete;
  TuiSession& operator=(const TuiSession&) = delete;
  // Restores the terminal: cursor, screen state and the input mode it found.
  ~TuiSession();

  // Clears the viewport and the transcript state before another session is shown.
  [[nodiscard]] std::expected<void, IoError> reset_for_session_swap();

  InlineTerminal& terminal() { return terminal_; }
  // Rows of transcript written above the viewport since the session (or the last swap) began.
  size_t transcript_rows() const { return transcript_rows_; }
  void add_transcript_rows(size_t n) { transcript_rows_ += n; }

 private:
  struct SavedMode;
  TuiSession(int in, int out, int err);
  int in_;
  int err_;
  InlineTerminal terminal_;
  std::unique_ptr<SavedMode> saved_mode_;
  size_t transcript_rows_ = 0;
};

}  // namespace dovek_tui::terminal
