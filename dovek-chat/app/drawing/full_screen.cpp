#include "dovek-chat/app/drawing/full_screen.h"

#include <algorithm>

#include "dovek-tui/terminal.h"

namespace dovek_chat::app::drawing::full_screen {

namespace ct = dovek_tui::custom_terminal;

std::expected<FullScreen, ct::terminal::IoError> FullScreen::enter(ct::terminal::Terminal& terminal, int out) {
  auto guard = dovek_tui::alt_screen::AltScreenGuard::enter(out);
  if (!guard) return std::unexpected(guard.error());
  // The alternate screen starts blank, whatever the previous frame held.
  terminal.invalidate_previous_buffer();
  return FullScreen(terminal, std::move(*guard));
}

std::expected<ct::buffer::Rect, ct::terminal::IoError> FullScreen::fit() {
  auto& term = *terminal_;
  // Back from a stop: the alternate screen was entered again blank.
  if (dovek_tui::terminal::take_continued()) term.invalidate_previous_buffer();
  auto size = term.size();
  if (!size) return std::unexpected(size.error());
  const ct::buffer::Rect full{.x = 0, .y = 0, .width = size->width, .height = size->height};
  if (term.viewport_area() != full) {
    term.current_buffer().resize(full);
    term.previous_buffer().resize(full);
    term.set_viewport_area(full);
    term.set_history_rows_visible(0);
    if (!full.empty())
      if (auto r = ct::terminal::clear_viewport(term, 0, 0); !r) return std::unexpected(r.error());
  }
  term.set_last_screen_size(*size);
  return full;
}

void FullScreen::leave() {
  if (!guard_ || !terminal_) return;
  guard_.reset();
  auto& term = *terminal_;
  term.current_buffer().resize(saved_);
  term.previous_buffer().resize(saved_);
  term.set_viewport_area(saved_);
  term.set_history_rows_visible(std::min(term.history_rows_visible(), saved_.y));
  // The viewport given back is laid out for the screen as it was on entering: the next frame then
  // sees a change of size made while the view was shown and lays the viewport out anew.
  term.set_last_screen_size(saved_screen_);
  term.invalidate_previous_buffer();
}

FullScreen::~FullScreen() { leave(); }

}  // namespace dovek_chat::app::drawing::full_screen
