#include "dovek-tui/account_auth/hint.h"

#include "dovek-tui/theme.h"

namespace dovek_tui::account_auth {

custom_terminal::buffer::Line hint_line(std::string_view text) {
  using namespace custom_terminal::buffer;
  return Line(
      {Span{.text = std::string(text), .style = Style{.fg = theme::palette().muted, .add = modifier::kUnderlined}}});
}

}  // namespace dovek_tui::account_auth
