/*
 * Builds the two theme dialogs from the themes and settings in force at the call and sends each
 * through the sink as one Opened change.
 */
#include "dovek-chat/app/dialogs/dialog_openers.h"

#include "dovek-tui/highlight.h"

namespace dovek_chat::app::dialogs::dialog_openers {

void appearance_picker(ChangeSink overlays) {
  (void)overlays.change(
      dialogs::change::Opened{dovek_tui::appearance_picker::AppearancePicker(dovek_tui::theme::theme())});
}

// With no themes directory configured, the picker gets an empty path.
void syntax_theme_picker(ChangeSink overlays) {
  (void)overlays.change(dialogs::change::Opened{dovek_tui::theme_picker::ThemePicker(
      dovek_tui::theme_picker::highlighter_themes(),
      dovek_tui::highlight::configured_themes_dir().value_or(std::filesystem::path{}),
      dovek_tui::highlight::configured_syntax_theme_name())});
}

}  // namespace dovek_chat::app::dialogs::dialog_openers
