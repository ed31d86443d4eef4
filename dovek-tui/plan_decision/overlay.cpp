/*
 * Draws the offer that follows a plan and turns keys into outcomes for the host. Keys change only
 * the selection in the option list; Enter maps that selection through the table of decision
 * numbers, while closing carries no decision. The plan's text is merely held until the host moves
 * it out.
 */
#include "dovek-tui/plan_decision/overlay.h"

#include "dovek-tui/theme.h"

namespace dovek_tui::plan_decision::overlay {

namespace input = custom_terminal::input;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

PlanDecisionOverlay::PlanDecisionOverlay(std::string body) : body_(std::move(body)) {
  lines_.push_back(Line({Span{.text = "Implement this plan?", .style = Style{.add = modifier::kBold}}}));
  for (const char* label :
       {"Yes, implement this plan", "Revise this plan", "Yes, clear context and implement", "No, stay in Plan mode"})
    options_.items.push_back(selection_view::label_item(label));
  options_.hint = "Press enter to confirm or esc to cancel";
  options_.boxed = true;
  options_.numbered = true;
  // Runs parallel to the option labels: entry i is the decision reported for row i. Adding or
  // reordering labels means changing this table too, because Enter indexes it with the selected
  // row.
  choices_ = {0, 1, 2, 3};
}

void PlanDecisionOverlay::render(const Rect& area, Buffer& buffer) const {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  buffer.set_style(area, Style{.fg = pal.text, .bg = pal.user_shade});
  // Leaves the first row of the area blank above the title.
  uint16_t y = static_cast<uint16_t>(area.y + 1);
  for (const auto& line : lines_) {
    if (y >= area.bottom()) return;
    buffer.set_line(area.x, y++, line, area.width);
  }
  // With no row left the list is skipped; past this check the height passed below is at least 1
  // and cannot wrap round.
  if (y >= area.bottom()) return;
  options_.render(Rect{.x = area.x, .y = y, .width = area.width, .height = static_cast<uint16_t>(area.bottom() - y)},
                  buffer);
}

KeyOutcome PlanDecisionOverlay::handle_key(const input::Key& key) {
  using Kind = KeyOutcome::Kind;
  // Held with Control, only C closes the offer; every other key does nothing.
  if (key.modifiers & input::mods::kCtrl)
    return key.code == input::KeyCode::Char && (key.ch == U'c' || key.ch == U'C') ? KeyOutcome{.kind = Kind::Close}
                                                                                  : KeyOutcome{};
  switch (key.code) {
    case input::KeyCode::Up:
      if (options_.selected > 0) --options_.selected;
      break;
    case input::KeyCode::Down:
      // Adding 1 to the selection, rather than taking 1 from the size, keeps the comparison right
      // for an empty list.
      if (options_.selected + 1 < options_.items.size()) ++options_.selected;
      break;
    case input::KeyCode::Enter:
      return KeyOutcome{.kind = Kind::Decide, .decision = choices_[options_.selected]};
    case input::KeyCode::Esc:
      return KeyOutcome{.kind = Kind::Close};
    case input::KeyCode::Char:
      // A digit only moves the selection, and Enter must still confirm it. With four options '4'
      // selects row 3, while '5' gives 4, which is not below 4, and is ignored.
      if (key.ch >= U'1' && key.ch <= U'9' && static_cast<size_t>(key.ch - U'1') < options_.items.size())
        options_.selected = key.ch - U'1';
      break;
    default:
      break;
  }
  return {};
}

// Callable only on an rvalue, as in std::move(o).into_body(), since it empties the stored text.
std::string PlanDecisionOverlay::into_body() && { return std::move(body_); }

}  // namespace dovek_tui::plan_decision::overlay
