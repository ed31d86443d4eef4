#pragma once

// Which of the daemon's turn events reach the interface, as they came: the route drops the ones
// with nothing to show.

#include <optional>
#include <string>

#include "dovek-chat/app/event.h"
#include "dovek-chat/session/state.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::session {

// The interface event of one wire turn event, or none when it has no visible effect: an event of
// no kind, a user shell command's (shell_progress takes those), images, a browser login request,
// and a plan step, speed or compaction trigger of no known value.
std::optional<app::event::TurnEvent> convert_turn_event(const std::string& turn_id, dovek_protocol::v1::TurnEvent event,
                                                        const Readiness& ready);

// The progress event of a user shell command's output or end; none for every other event.
std::optional<app::event::WorkProgress> shell_progress(const std::string& turn_id,
                                                       const dovek_protocol::v1::TurnEvent& event);

}  // namespace dovek_chat::session
