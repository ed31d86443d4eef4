#include "dovek-core/session/turn_events.h"

namespace dovek_core::session::turn_events {

TurnEvent to_turn_event(OwnedTurnEvent event) {
  return std::visit([](auto&& e) -> TurnEvent { return std::move(e); }, std::move(event));
}

}  // namespace dovek_core::session::turn_events
