/*
 * Turns messages from other root sessions into turns of this one, so that a received delivery
 * starts a turn, waits for one or is given back. `delivery_task` receives deliveries one at a time
 * and, under the turn-state hold, either passes one to `deliver_peer_message` or pushes it onto
 * the `Peers` queue. Waiting deliveries leave that queue oldest first through `take_next`, or all
 * together through `stop`, which answers them with `invalidate`.
 */
#include "dovek-app-server/live/peers.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-core/session/turns/root_message.h"

namespace dovek_app_server::live::peers {

namespace delivery = dovek_runtime::root_messaging::delivery;
using dovek_session_store::root_agents::mailbox::RootMessageTurn;

void Peers::push(RootMessageDelivery d) const { queue_.push_back(std::move(d)); }

std::optional<RootMessageDelivery> Peers::take_next() const {
  if (queue_.empty()) return std::nullopt;
  RootMessageDelivery d = std::move(queue_.front());
  queue_.pop_front();
  return d;
}

size_t Peers::waiting() const { return queue_.size(); }

void Peers::stop() const {
  std::deque<RootMessageDelivery> waiting;
  // The queue is emptied before the first answer, so whatever an answer sets off finds no delivery
  // here that could be taken or answered a second time.
  waiting.swap(queue_);
  for (const auto& d : waiting) invalidate(d);
}

void invalidate(const RootMessageDelivery& d) {
  d.answer(delivery::RootMessageTurnCompletion{delivery::RootMessageTurnCompletion::Returned{}});
}

bool deliver_peer_message(const std::shared_ptr<const LiveSession>& session, const LoopHold::Held& work,
                          RootMessageDelivery d) {
  if (session->closed() || d.stale()) {
    invalidate(d);
    return false;
  }
  // The turn and this function share one delivery: `record` refers into it, and it must still be
  // reachable for giving back after `turn` has been moved away.
  auto shared = std::make_shared<const RootMessageDelivery>(std::move(d));
  const RootMessageTurn& record = shared->turn;
  TurnWork turn;
  turn.input.text = dovek_core::session::root_message_input(record);
  turn.input.origin.value = dovek_core::session::input::InputOrigin::RootMessage{record};
  // The protocol's kind is the record's kind plus one: 0 is sent as 1, 1 as 2.
  turn.cause.set_peer_message() = dovek_protocol::v1::PeerMessage{
      .sender_session_id = record.sender_session_id,
      .kind = static_cast<dovek_protocol::v1::PeerMessageKind>(static_cast<int32_t>(record.kind) + 1),
      .body = record.body};
  turn.peer = shared;
  if (auto begun = start_fresh_turn(session, work, std::move(turn)); begun) return true;
  // Each delivery gets its turn or is given back, whatever kept the turn from beginning.
  invalidate(*shared);
  return false;
}

dovek_async::Async<void> delivery_task(std::weak_ptr<const LiveSession> weak,
                                       std::shared_ptr<delivery::Deliveries> inbox) {
  // Nothing more comes in; what came already is given back.
  struct Close {
    delivery::Deliveries& q;
    ~Close() {
      q.finish();
      for (RootMessageDelivery d; q.try_receive(d);) invalidate(d);
      q.close();
    }
  } close{*inbox};
  for (;;) {
    auto receiving = inbox->receive();
    auto next = co_await std::move(receiving);
    if (!next) co_return;
    // Only a weak reference is held while waiting for a message, so an idle task does not keep its
    // session alive.
    auto session = weak.lock();
    if (!session) {
      invalidate(*next);
      co_return;
    }
    const OwnWork& own = session->own();
    if (!own.peers) {
      invalidate(*next);
      continue;
    }
    auto holding = session->turns().work_hold().hold();
    auto work = co_await std::move(holding);
    auto hold = session->admits_own_work();
    if (session->closed()) {
      // Its shut-down may already have answered the queue.
      invalidate(*next);
      continue;
    }
    // All three conditions are read under the hold. If own work is not admitted, for example, the
    // delivery is queued even though no turn runs.
    if (!session->turns().running() && session->turns().preparations().can_start() && hold) {
      (void)deliver_peer_message(session, work, std::move(*next));
    } else {
      own.peers->push(std::move(*next));
    }
  }
}

}  // namespace dovek_app_server::live::peers
