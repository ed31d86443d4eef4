/*
 * Runs a two-step menu as a small state machine: `confirming_` tells which step is shown, and both
 * steps share `menu_`, which is rebuilt whole at each change of step. Keys move the selection or
 * change the step, and a choice leaves only as the returned Fork; nothing here creates a worktree.
 * The notice lines are derived from the same state, so they exist only during the second step.
 */
#include "dovek-chat/app/dialogs/fork_picker.h"

#include <algorithm>

#include "dovek-tui/custom_terminal/wrapping.h"

namespace dovek_chat::app::dialogs::fork_picker {

namespace {

using dovek_tui::custom_terminal::input::KeyCode;
namespace mods = dovek_tui::custom_terminal::input::mods;

// The first item starts selected, so its place matters: in the confirmation it is Cancel, and
// pressing Enter twice on the second destination closes the dialog without a fork.
dovek_tui::selection_view::SelectionView menu_of(std::string title, const char* first, const char* first_description,
                                                 const char* second, const char* second_description) {
  dovek_tui::selection_view::SelectionView menu;
  menu.title = std::move(title);
  menu.items = {
      dovek_tui::selection_view::SelectionItem{.label = first, .description = first_description, .header = {}},
      dovek_tui::selection_view::SelectionItem{.label = second, .description = second_description, .header = {}}};
  menu.selected = 0;
  menu.hint = dovek_tui::selection_view::kDefaultHint;
  menu.numbered = true;
  // The question is the box's title, as on the other list dialogs.
  menu.boxed = true;
  return menu;
}

}  // namespace

ForkPicker::ForkPicker(std::string fork_ref, std::string worktree_root)
    : fork_ref_(std::move(fork_ref)), worktree_root_(std::move(worktree_root)) {
  show_destinations();
}

void ForkPicker::show_destinations() {
  confirming_ = false;
  menu_ = menu_of("Where should the forked conversation run?", "Use current Git worktree",
                  "Keep using the current working directory", "Create new Git worktree",
                  "Create a separate checkout of this repository in another directory");
}

void ForkPicker::show_confirmation() {
  confirming_ = true;
  menu_ = menu_of("Trust new Git worktree?", "Cancel", "Keep the original session", "Create and trust worktree",
                  "Start from source HEAD and allow tools in the new checkout");
}

ForkPickerResult ForkPicker::handle_key(const dovek_tui::custom_terminal::input::Key& key) {
  const size_t count = menu_.items.size();
  switch (key.code) {
    // Esc goes back one step, with the first destination selected again; Ctrl+C below closes from
    // either step.
    case KeyCode::Esc:
      if (!confirming_) return Closed{};
      show_destinations();
      return Stay{};
    case KeyCode::Up:
      if (menu_.selected > 0) --menu_.selected;
      return Stay{};
    case KeyCode::Down:
      // The selection stops at both ends instead of wrapping; adding to the left side avoids an
      // unsigned underflow if the list were empty.
      if (menu_.selected + 1 < count) ++menu_.selected;
      return Stay{};
    case KeyCode::Enter:
      if (!confirming_) {
        if (menu_.selected == 0) return Fork{fork_ref_, std::nullopt};
        show_confirmation();
        return Stay{};
      }
      // Index 0 means something else in each step: the current worktree above, Cancel here. The
      // proposed root is returned only from this step, after the confirmation was shown.
      if (menu_.selected == 0) return Closed{};
      return Fork{fork_ref_, worktree_root_};
    case KeyCode::Char:
      if (key.ch == U'c' && (key.modifiers & mods::kCtrl)) return Closed{};
      // A digit only moves the selection, '2' giving index 1; Enter is still needed to choose.
      if (menu_.numbered && key.ch >= U'1' && key.ch <= U'2') {
        const size_t index = key.ch - U'1';
        if (index < count) menu_.selected = index;
      }
      return Stay{};
    default:
      return Stay{};
  }
}

}  // namespace dovek_chat::app::dialogs::fork_picker

namespace dovek_chat::app::dialogs::fork_picker {

std::vector<dovek_tui::custom_terminal::buffer::Line> fork_notice_lines(const ForkPicker& picker, uint16_t width) {
  std::vector<dovek_tui::custom_terminal::buffer::Line> out;
  if (!picker.confirming()) return out;
  dovek_tui::custom_terminal::wrapping::WrapOptions options;
  options.width = std::max<size_t>(width, 1);
  for (const std::string& text :
       {"New checkout: " + picker.worktree_root(), std::string("Dirty changes are not copied.")}) {
    auto lines = dovek_tui::custom_terminal::wrapping::adaptive_wrap_line(
        dovek_tui::custom_terminal::buffer::Line::raw(text), options);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

}  // namespace dovek_chat::app::dialogs::fork_picker
