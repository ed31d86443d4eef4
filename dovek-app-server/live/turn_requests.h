#pragma once

// The requests that act on the turns of a live session besides starting one: input added to the
// running turn, and going back to an earlier user message.

#include <expected>
#include <memory>

#include "async/fwd.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {

class LiveSession;

inline constexpr const char* kRewindWhileRunning = "Go back once the running turn ends";
inline constexpr const char* kMessageGone = "That message is no longer in this conversation, so it cannot be edited";

// Prepares the input as input sent during a turn and queues it for the running turn; "No turn is
// running to add this to" (code 4) when none runs that takes it, or not the one named.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>> steer_turn(
    std::shared_ptr<const LiveSession> session, TurnHost host, dovek_protocol::v1::TurnSteerRequest request);

// Cuts the conversation before the named turn's user message; the thread with its settings after.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>> rewind_turn(
    std::shared_ptr<const LiveSession> session, TurnHost host, dovek_protocol::v1::ThreadRewindRequest request);

}  // namespace dovek_app_server::live
