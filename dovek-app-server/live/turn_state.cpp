/*
 * Keeps a session's current turn in a slot that is changed on the session's loop, and mirrors it
 * in an immutable view that other threads load atomically. Changes to mirrored fields end in
 * `publish`; steering only adds to the turn's queue, so it publishes nothing. A reader may
 * therefore see a state slightly older than the slot's. Closing moves the turn aside and cancels
 * it, and `await_stopped` then joins its task.
 */
#include "dovek-app-server/live/turn_state.h"

#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-app-server/live/input.h"
#include "dovek-app-server/live/running_turn.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/steer_queue.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "log/log.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

// The cell starts with an empty view, so a reader that comes before the first publish never loads
// a null pointer. `view_` must stay declared before `slot_`, which is built from it.
TurnState::TurnState(backend::SessionLoop loop)
    : work_(loop),
      view_(std::make_shared<ViewCell>(std::make_shared<const View>())),
      slot_(loop, view_),
      preparations_(loop) {}

TurnState::~TurnState() = default;

TurnState::Slot::Slot(std::shared_ptr<ViewCell> view) : view(std::move(view)) {}
// Defined here because the header only forward-declares `RunningTurn`, and destroying the slot's
// unique pointers needs the complete type.
TurnState::Slot::~Slot() = default;

// Builds a new view each time and never alters the old one, so a reader holding an earlier pointer
// keeps a consistent snapshot. With no running turn, the turn's fields stay unset.
void TurnState::Slot::publish() const {
  auto next = std::make_shared<View>();
  next->closed = closed;
  next->host = host;
  next->shells = shells;
  if (running) {
    next->turn_id = running->turn_id;
    next->cancel = running->cancel;
    if (running->steering) next->steering = running->steering->turn_id();
    next->transcript_start = running->transcript_start;
  }
  view->store(std::move(next), std::memory_order_release);
}

bool TurnState::running() const { return view()->turn_id.has_value(); }

bool TurnState::closed() const { return view()->closed; }

std::optional<uint64_t> TurnState::transcript_start() const { return view()->transcript_start; }

void TurnState::mark_transcript_start(std::string_view turn_id, uint64_t at) const {
  slot_.post([turn_id = std::string(turn_id), at](Slot& slot) {
    // By the time this runs, the turn may have ended or given way to another, hence the id check.
    // The first mark wins, and 0 counts as one: after marks of 0 and then 500, the start stays 0.
    if (!slot.running || slot.running->turn_id != turn_id || slot.running->transcript_start) return;
    slot.running->transcript_start = at;
    slot.publish();
  });
}

std::optional<TurnHost> TurnState::host() const {
  auto host = view()->host;
  if (!host) return std::nullopt;
  return *host;
}

void TurnState::set_host(const TurnHost& host) const {
  slot_.post([host = std::make_shared<const TurnHost>(host)](Slot& slot) {
    slot.host = host;
    slot.publish();
  });
}

bool TurnState::steerable(std::optional<std::string_view> turn_id) const {
  const auto seen = view();
  return seen->steering && (!turn_id || *turn_id == *seen->steering);
}

std::expected<void, v1::Error> TurnState::steer(std::optional<std::string_view> turn_id, const InputIds& ids,
                                                const std::string& input_id,
                                                dovek_core::session::UserInput input) const {
  // Checked, claimed and queued on the loop with no wait between them, so that nothing is queued
  // after the turn has handed back what it never took.
  const Slot& slot = this->slot();
  // Decided on the slot itself, as the view behind `steerable` may be out of date. This comes
  // before the claim, so a conflict leaves the input id unused.
  if (!slot.running || !slot.running->steering || (turn_id && *turn_id != slot.running->steering->turn_id()))
    return std::unexpected(v1::Error{v1::ErrorCode::Conflict, kNothingToSteer});
  if (auto claimed = ids.claim(input_id); !claimed) return std::unexpected(claimed.error());
  slot.running->steering->push(input_id, std::move(input));
  return {};
}

bool TurnState::interrupt(std::optional<std::string_view> turn_id) const {
  const auto seen = view();
  if (!seen->turn_id || (turn_id && *turn_id != *seen->turn_id)) return false;
  seen->cancel.cancel();
  return true;
}

dovek_async::Async<bool> TurnState::close() const {
  auto holding = work_.hold();
  // Held until the coroutine ends, so no turn begins or ends while the slot is being closed.
  auto work = co_await std::move(holding);
  auto closing = slot_.call([preparations = &preparations_](Slot& slot) {
    slot.closed = true;
    preparations->close();
    if (slot.running) {
      // The turn is kept, not destroyed, so that `await_stopped` can still reach its task. A
      // second `close` finds nothing running but reports true again, because `stopped` is still
      // set.
      slot.stopped = std::move(slot.running);
      slot.stopped->cancel.cancel();
    }
    slot.publish();
    return slot.stopped != nullptr;
  });
  co_return co_await std::move(closing);
}

dovek_async::Async<void> TurnState::await_stopped() const {
  auto reading = slot_.call([](const Slot& slot) -> std::optional<dovek_async::TaskHandle<void>> {
    if (!slot.stopped) return std::nullopt;
    // Only the handle is copied out on the loop; the wait happens outside this call, so the slot
    // stays usable meanwhile.
    return slot.stopped->task;
  });
  auto task = co_await std::move(reading);
  if (!task) co_return;
  try {
    auto op = task->join();
    co_await std::move(op);
  } catch (const std::exception& e) {
    // A turn that failed still counts as stopped: the error is logged and not passed on to the
    // caller.
    dovek_log::warn("dovek_app_server::live", "remote-control turn task ended unexpectedly", {{"error", e.what()}});
  }
}

std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> TurnState::shells() const { return view()->shells; }

std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> TurnState::begin_shells(
    Slot& slot, const std::shared_ptr<dovek_tools::shell_process::ShellProcessManager>& given,
    const std::string& session_id) {
  // A table already in the slot wins over the given one, and a new one is made only when both are
  // absent. Replacing an existing table would lose track of its processes.
  if (!slot.shells) slot.shells = given;
  if (!slot.shells) slot.shells = dovek_tools::shell_process::ShellProcessManager::for_session(session_id);
  return slot.shells;
}

void TurnState::adopt_shells(const LiveSession& session,
                             std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> from) const {
  slot_.post(
      [given = session.parts().services.shells, session_id = session.session_id(), from = std::move(from)](Slot& slot) {
        begin_shells(slot, given, session_id)->adopt(*from);
        slot.publish();
      });
}

}  // namespace dovek_app_server::live
