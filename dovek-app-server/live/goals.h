#pragma once

// A session's goal as clients change it: the thread-goal request, which applies a change at once
// when the session is idle and keeps it for the end of the running turn otherwise; the check of a
// change against the published goal; its application to the conversation; and the goal turns
// that follow each other while the goal stays active.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-core/goal.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_core::session {
class ChatSession;
}

namespace dovek_app_server::live {
class LiveSession;
struct TurnHost;
}  // namespace dovek_app_server::live

namespace dovek_app_server::live::goals {

struct Set {
  std::string objective;
  std::optional<int64_t> token_budget;
};
struct Pause {};
struct Resume {};
struct Clear {};
struct Edit {
  std::string objective;
};
using GoalChange = std::variant<Set, Pause, Resume, Clear, Edit>;

// What a change means for the goal turns that follow.
enum class Outcome { Set, Resumed, PausedOrCleared };

// The change a request asks for; none without an action.
std::optional<GoalChange> change_of(const dovek_protocol::v1::ThreadGoalRequest& request);

// Checks `change` and applies it to the published copy of the goal.
[[nodiscard]] std::expected<void, dovek_core::goal::GoalError> preview(std::optional<dovek_protocol::v1::Goal>& goal,
                                                                       const GoalChange& change);

// Applies `change` to the conversation; the client's presentation goes with it when it applies.
[[nodiscard]] std::expected<Outcome, dovek_core::goal::GoalError> apply(dovek_core::session::ChatSession& chat,
                                                                        const GoalChange& change, bool graphical);

// The thread-goal request: the session's settings after it (or as they will be once the running
// turn has ended), or the refusal.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>> set_goal(
    std::shared_ptr<const LiveSession> session, TurnHost host, dovek_protocol::v1::ThreadGoalRequest request,
    bool graphical);

// Starts the next goal turn when the goal calls for one; the caller keeps the turn-state hold and
// no turn runs.
[[nodiscard]] dovek_async::Async<void> start_goal_continuation(const std::shared_ptr<const LiveSession>& session,
                                                               const LoopHold::Held& work, Outcome outcome);

// At the end of a goal turn: an active goal is paused by an interrupt and blocked by a failure.
void settle_goal_turn(dovek_core::session::ChatSession& chat, bool cancelled, bool failed);

}  // namespace dovek_app_server::live::goals
