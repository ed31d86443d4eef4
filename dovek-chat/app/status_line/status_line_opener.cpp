// The status-line picker's opener, declared with the other openers in dialogs/, lives with the status line it edits.

#include "dovek-chat/app/dialogs/dialog_openers.h"

#include "dovek-chat/app/status_line/session_status.h"

namespace dovek_chat::app {

void dialogs::dialog_openers::status_line_picker(ChangeSink overlays, const status_line::SessionStatus& status) {
  const auto& status_line = status.status_line();
  namespace slp = status_line_picker;
  const auto configured =
      status_line ? status_line->config() : dovek_config::status_line::StatusLineConfig::from_fields({}).value();
  slp::StatusLinePicker picker;
  picker.edited.items = configured.primary_items();
  picker.edited.secondary_items = configured.effective_secondary_items();
  picker.edited.use_theme_colors = configured.use_theme_colors;
  slp::apply_filter(picker, std::nullopt);
  if (status_line) status_line->set_picker_rows(picker.edited);
  (void)overlays.change(dialogs::change::Opened{std::move(picker)});
}

}  // namespace dovek_chat::app
