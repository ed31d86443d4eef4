#pragma once

// Turns whose work is not the model's reply (a user's shell command, a login fill), asked for by a
// client under an id of its own: begun under the turn-state hold like any turn, shown to every
// subscriber as a turn, and run by the one turn task with the conversation hold held.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/live/turn_state.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {

class LiveSession;

struct WorkTurn {
  std::string turn_id;  // a canonical id, claimed here
  // What `TurnStarted` carries as its cause; its thread, turn and time are filled in.
  dovek_protocol::v1::TurnStarted started;
  std::function<dovek_async::Async<void>(WorkContext&)> work;
  // Refusal while a turn runs.
  const char* running_text = kTurnRunning;
  // Checked under the turn-state and conversation holds, after the running check and before the
  // id is claimed; it may complete the cause in `started`.
  std::function<std::expected<void, dovek_protocol::v1::Error>(dovek_protocol::v1::TurnStarted& started)> check;
};

// Waits for the turn-state hold, then begins the turn unless one runs or the session closed.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
begin_work_turn(std::shared_ptr<const LiveSession> session, TurnHost host, WorkTurn turn);

// Sends `event` of the turn to every subscriber of the session.
void send_turn_event(const LiveSession& session, const std::string& turn_id, dovek_protocol::v1::TurnEvent event);

}  // namespace dovek_app_server::live
