#include "dovek-tui/server_session/turn_event.h"

namespace dovek_tui::server_session {

std::optional<event::TurnEvent> convert_turn_event(const std::string& turn_id, const dovek_protocol::v1::TurnEvent& e,
                                                   const Readiness&) {
  auto owned = owned_event::from_wire(e);
  if (!owned) return std::nullopt;
  return event::TurnEvent{turn_id, std::make_shared<const event::TurnEventBox>(event::TurnEventBox{std::move(*owned)})};
}

}  // namespace dovek_tui::server_session
