// The App's dialog slot: the key route to the open dialog.

#include "dovek-chat/app/app.h"

namespace dovek_chat::app {

std::optional<IdleOutcome> App::route_dialog_key(const dovek_tui::custom_terminal::input::Key& key) {
  auto reply = send(ui::ev::DialogKey{key});
  if (!reply.taken) return std::nullopt;
  if (reply.dialog) return idle::Dialog{std::move(*reply.dialog)};
  return idle::Continue{};
}

}  // namespace dovek_chat::app
