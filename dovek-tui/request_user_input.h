#pragma once

// The panel that walks the user through the questions of a request_user_input call: one
// multiple-choice question at a time, a free-text note for each, all answers returned at once.
// An optional window resolves the request by itself when no key was pressed before it ends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/display/user_input.h"
#include "dovek-tui/selection_view.h"

namespace dovek_tui::request_user_input {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;
using MonoClock = std::chrono::steady_clock;

inline constexpr size_t kMaxNoteChars = 500;
inline constexpr std::string_view kHint =
    "enter select \u00b7 tab notes \u00b7 ctrl-n next \u00b7 ctrl-p previous \u00b7 esc cancel";

struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
struct Submit {
  dovek_tui::display::user_input::Answers answers;
};
struct Cancel {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct Interrupt {
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};
using Outcome = std::variant<Continue, Submit, Cancel, Interrupt>;

class RequestUserInputOverlay {
 public:
  RequestUserInputOverlay(dovek_tui::display::user_input::Questions input, uint16_t width,
                          MonoClock::time_point opened_at = MonoClock::now());

  Outcome handle_key(const custom_terminal::input::Key& key);
  void render(const Rect& area, Buffer& buffer, MonoClock::time_point now = MonoClock::now()) const;
  // The width the text is wrapped for changed: the height follows.
  void set_width(uint16_t width);
  // True once the window has run out with no key pressed: the core answers by itself.
  bool auto_resolve_due(MonoClock::time_point now) const;

  uint16_t height() const { return height_; }
  uint16_t width() const { return width_; }
  size_t current() const { return current_; }
  bool notes_mode() const { return notes_mode_; }
  // In notes mode with the note full (or no question): a typed character changes nothing.
  bool note_full() const;
  bool touched() const { return touched_; }
  const dovek_tui::display::user_input::Questions& questions() const { return input_; }
  const std::string& note(size_t question) const { return notes_[question]; }
  const selection_view::SelectionView& options() const { return options_; }
  std::vector<Line> header_lines(MonoClock::time_point now) const;

 private:
  void load();
  void save_selection();
  void go_to(size_t question);
  Outcome submit_step();
  void recompute_height();
  std::vector<Line> question_lines() const;
  std::vector<Line> notes_lines() const;

  dovek_tui::display::user_input::Questions input_;
  size_t current_ = 0;
  selection_view::SelectionView options_;
  std::vector<size_t> selections_;
  std::vector<bool> visited_;
  std::vector<std::string> notes_;
  MonoClock::time_point opened_at_;
  uint16_t height_ = 0;
  uint16_t width_ = 0;
  bool notes_mode_ = false;
  bool touched_ = false;
};

}  // namespace dovek_tui::request_user_input
