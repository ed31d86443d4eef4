#pragma once

// The fork dialog: where the forked conversation runs (the current worktree or a new Git
// worktree the daemon proposed) and, for a new one, a confirmation before it is created and
// trusted.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/selection_view.h"

namespace dovek_chat::app::dialogs::fork_picker {

struct Stay {
  friend bool operator==(const Stay&, const Stay&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
// The choice the host performs; no root: the current worktree.
struct Fork {
  std::string fork_ref;
  std::optional<std::string> worktree_root;
  friend bool operator==(const Fork&, const Fork&) = default;
};
using ForkPickerResult = std::variant<Stay, Closed, Fork>;

class ForkPicker {
 public:
  ForkPicker(std::string fork_ref, std::string worktree_root);

  ForkPickerResult handle_key(const dovek_tui::custom_terminal::input::Key& key);

  const dovek_tui::selection_view::SelectionView& menu() const { return menu_; }
  const std::string& worktree_root() const { return worktree_root_; }
  bool confirming() const { return confirming_; }

 private:
  void show_destinations();
  void show_confirmation();

  std::string fork_ref_;
  std::string worktree_root_;
  dovek_tui::selection_view::SelectionView menu_;
  bool confirming_ = false;
};

}  // namespace dovek_chat::app::dialogs::fork_picker

namespace dovek_chat::app::dialogs::fork_picker {

// The new-checkout notice shown above the confirmation, wrapped to `width` (0 counts as 1); none
// before it.
std::vector<dovek_tui::custom_terminal::buffer::Line> fork_notice_lines(const ForkPicker& picker, uint16_t width);

}  // namespace dovek_chat::app::dialogs::fork_picker
