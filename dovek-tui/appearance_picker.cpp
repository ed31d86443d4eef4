/*
 * Fills the appearance list with one row per palette and marks and selects the current one.
 */
#include "dovek-tui/appearance_picker.h"

namespace dovek_tui::appearance_picker {

AppearancePicker::AppearancePicker(theme::Theme current) {
  view.title = "Select Appearance";
  view.boxed = true;
  view.numbered = true;
  view.hint = selection_view::kDefaultHint;
  values = {theme::Theme::Dark, theme::Theme::Light};
  for (auto t : values) {
    auto item = selection_view::label_item(t == theme::Theme::Dark ? "dark" : "light");
    item.current = t == current;
    view.items.push_back(std::move(item));
  }
  // The index follows the order of `values`: Dark is row 0, Light row 1.
  view.selected = current == theme::Theme::Dark ? 0 : 1;
}

}  // namespace dovek_tui::appearance_picker
