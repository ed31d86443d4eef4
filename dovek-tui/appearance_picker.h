#pragma once

// The appearance picker: the interface's two palettes, dark and light, as a list whose rows carry
// the palette they stand for.

#include <vector>

#include "dovek-tui/selection_view.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::appearance_picker {

struct AppearancePicker {
  selection_view::SelectionView view;
  std::vector<theme::Theme> values;  // one per row

  // The row of `current` is marked and selected.
  explicit AppearancePicker(theme::Theme current);
};

}  // namespace dovek_tui::appearance_picker
