#pragma once

// The work a live session starts by itself when it becomes idle, in this order: a queued peer
// message, a finished cloud task's result, a due automation run, then a pending goal change and
// the next goal turn. At most one such turn starts per idle moment, never while a client's input
// is being prepared and never once the session has shut down. Each begins as a fresh turn
// (live/turn_task.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/live/goals.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::next {

struct PendingGoalChange {
  goals::GoalChange change;
  bool graphical = false;  // the asking client's presentation
};

// What the session keeps for its next work beside its sources: a goal change asked for while a
// turn ran, on the session's loop. The inputs being prepared are the turn state's (`Preparations`).
class NextWork {
 public:
  explicit NextWork(backend::SessionLoop loop) : goal_(std::move(loop)) {}

  [[nodiscard]] dovek_async::Async<bool> has_goal_change() const;
  [[nodiscard]] dovek_async::Async<std::optional<PendingGoalChange>> take_goal() const;
  // Keeps the change for the end of the running turn, in place of one kept before.
  void wait_goal(PendingGoalChange change) const;

 private:
  backend::SessionActor<std::optional<PendingGoalChange>> goal_;
};

// Starts at most one turn of the session's own; the caller keeps the turn-state hold.
[[nodiscard]] dovek_async::Async<void> run_next_work(std::shared_ptr<const LiveSession> session,
                                                     const LoopHold::Held& work);
// Runs the next-work step in a task of its own, under the turn-state hold.
void resume_work(const std::shared_ptr<const LiveSession>& session);

// What the session is still doing, the background commands of `ignored` left out; none when idle.
[[nodiscard]] dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> next_work(
    const LiveSession& session, std::vector<uint64_t> ignored);
[[nodiscard]] dovek_async::Async<bool> has_pending_work(const LiveSession& session);

}  // namespace dovek_app_server::live::next
