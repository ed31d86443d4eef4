/*
 * Defines the special members of both event variants and widens a tool event into a turn event.
 */
#include "dovek-core/session/turns/turn_events.h"

namespace dovek_core::session::turn_events {

TurnEvent::TurnEvent() = default;
TurnEvent::TurnEvent(const TurnEvent&) = default;
TurnEvent::TurnEvent(TurnEvent&&) noexcept = default;
TurnEvent& TurnEvent::operator=(const TurnEvent&) = default;
TurnEvent& TurnEvent::operator=(TurnEvent&&) noexcept = default;
TurnEvent::~TurnEvent() = default;

OwnedTurnEvent::OwnedTurnEvent() = default;
OwnedTurnEvent::OwnedTurnEvent(const OwnedTurnEvent&) = default;
OwnedTurnEvent::OwnedTurnEvent(OwnedTurnEvent&&) noexcept = default;
OwnedTurnEvent& OwnedTurnEvent::operator=(const OwnedTurnEvent&) = default;
OwnedTurnEvent& OwnedTurnEvent::operator=(OwnedTurnEvent&&) noexcept = default;
OwnedTurnEvent::~OwnedTurnEvent() = default;

// Moves whichever alternative is held into the wider variant. This needs every alternative of
// OwnedTurnEventVariant to be one of TurnEventVariant too; the lambda's explicit return type gives
// all visit branches the same result type.
TurnEvent to_turn_event(OwnedTurnEvent event) {
  return std::visit([](auto&& e) -> TurnEvent { return std::move(e); }, std::move(event));
}

}  // namespace dovek_core::session::turn_events
