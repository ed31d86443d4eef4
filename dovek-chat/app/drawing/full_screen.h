#pragma once

// A full-screen view over the inline viewport: the alternate screen entered, the viewport widened
// to the whole screen while the view is shown, and the inline viewport given back after it.

#include <expected>
#include <optional>

#include "dovek-tui/alt_screen.h"
#include "dovek-tui/custom_terminal/terminal.h"

namespace dovek_chat::app::drawing::full_screen {

class FullScreen {
 public:
  [[nodiscard]] static std::expected<FullScreen, dovek_tui::custom_terminal::terminal::IoError> enter(
      dovek_tui::custom_terminal::terminal::Terminal& terminal, int out);
  FullScreen(FullScreen&& o) noexcept
      : terminal_(o.terminal_), saved_(o.saved_), saved_screen_(o.saved_screen_), guard_(std::move(o.guard_)) {
    o.terminal_ = nullptr;
  }
  FullScreen& operator=(FullScreen&&) = delete;
  ~FullScreen();
  // Widens the viewport to the screen's current size (cleared when it changed, and the previous
  // frame blanked after a continue from a stop); the whole area.
  [[nodiscard]] std::expected<dovek_tui::custom_terminal::buffer::Rect, dovek_tui::custom_terminal::terminal::IoError>
  fit();
  // Leaves the alternate screen and gives the inline viewport back; the destructor does it too.
  void leave();

 private:
  FullScreen(dovek_tui::custom_terminal::terminal::Terminal& t, dovek_tui::alt_screen::AltScreenGuard g)
      : terminal_(&t), saved_(t.viewport_area()), saved_screen_(t.last_screen_size()), guard_(std::move(g)) {}
  dovek_tui::custom_terminal::terminal::Terminal* terminal_;
  dovek_tui::custom_terminal::buffer::Rect saved_;
  // The screen size the inline viewport was laid out for.
  dovek_tui::custom_terminal::terminal::Size saved_screen_;
  std::optional<dovek_tui::alt_screen::AltScreenGuard> guard_;
};

}  // namespace dovek_chat::app::drawing::full_screen
