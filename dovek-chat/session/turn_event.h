#pragma once

// The box of a turn event as the interface's core owns it, and the core's conversion from the
// wire that the route uses by default.

#include <optional>
#include <string>

#include "dovek-chat/app/event.h"
#include "dovek-chat/session/state.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/owned_event.h"

namespace dovek_tui::event {

struct TurnEventBox {
  owned_event::OwnedTurnEvent event;
};

}  // namespace dovek_tui::event

namespace dovek_tui::server_session {

// The interface event of one wire turn event, or none when it has no visible effect.
std::optional<event::TurnEvent> convert_turn_event(const std::string& turn_id,
                                                   const dovek_protocol::v1::TurnEvent& event, const Readiness& ready);

// The progress event of a user shell command's output or end; none for every other event.
std::optional<event::WorkProgress> shell_progress(const std::string& turn_id,
                                                  const dovek_protocol::v1::TurnEvent& event);

}  // namespace dovek_tui::server_session
