/*
 * Defines the special members of TurnEvent in one place and converts an owned event by moving
 * whichever alternative it holds into a TurnEvent.
 */
#include "dovek-core/session/turn_events.h"

namespace dovek_core::session::turn_events {

TurnEvent::TurnEvent() = default;
TurnEvent::TurnEvent(const TurnEvent&) = default;
TurnEvent::TurnEvent(TurnEvent&&) noexcept = default;
TurnEvent& TurnEvent::operator=(const TurnEvent&) = default;
TurnEvent& TurnEvent::operator=(TurnEvent&&) noexcept = default;
TurnEvent::~TurnEvent() = default;

TurnEvent to_turn_event(OwnedTurnEvent event) {
  return std::visit([](auto&& e) -> TurnEvent { return std::move(e); }, std::move(event));
}

}  // namespace dovek_core::session::turn_events
