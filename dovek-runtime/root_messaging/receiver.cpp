/*
 * Takes a root session's mailbox messages one at a time and sees each through to its settlement.
 * receive_loop lends its state to receive_messages, which waits until the session is ready, then
 * claims a message and passes it to deliver before it claims the next. deliver queues the message
 * for the session, waits for the turn's completion or the stop, and settles it through the helpers
 * of root_messaging.cpp. Mailbox and presence work runs on the shared blocking executor while the
 * coroutine waits for it. One StopSignal cuts the waits short, and the registration is let go only
 * after the receiving has ended.
 */
#include "dovek-runtime/root_messaging/receiver.h"

#include <chrono>
#include <utility>

#include "async/race.h"
#include "dovek-runtime/root_messaging/wake.h"
#include "log/log.h"

namespace dovek_runtime::root_messaging {

namespace {

using dovek_session_store::root_agents::RootAgentState;
using dovek_session_store::root_agents::mailbox::RootMessageOutcome;
using dovek_session_store::root_agents::mailbox::RootMessageTurn;

// Spacing of retries after a failure, and of polls when the mailbox is not being watched.
constexpr auto kPause = std::chrono::seconds(1);
// Longest wait on a watched, empty mailbox before it is claimed from anyway, so a wake that never
// comes delays a message by about this long, not for good.
constexpr auto kReconcile = std::chrono::seconds(30);

// The job runs on another executor, so callers capture copies and shared pointers, not references
// into their own frame.
template <class F>
auto blocking(const ReceiverState& state, F f) {
  return dovek_async::run_blocking(state.shared->blocking, std::move(f));
}

// One second, unless the stop comes first: whether the second passed.
dovek_async::Async<bool> pause(std::shared_ptr<const StopSignal> stop) {
  if (stop->raised()) co_return false;
  auto racing = dovek_async::first_of(dovek_async::sleep_for(kPause), stopped(stop));
  const size_t first = co_await std::move(racing);
  // Index 0 is the sleep. The stop is looked at again because it may have been raised just as the
  // sleep won.
  co_return first == 0 && !stop->raised();
}

// Waits for readiness alone; the caller races it against stopped(). The captured pointer keeps the
// flag alive while the wait lasts.
dovek_async::Async<void> ready_or_stopped(std::shared_ptr<RootMessagingRuntime::Shared> shared) {
  auto waiting = dovek_async::wait_until(shared->ready_wake,
                                         [shared] { return shared->session_ready.load(std::memory_order_acquire); });
  co_await std::move(waiting);
}

// Ready covers a sent value and a channel finished without one; deliver tells them apart with
// try_receive.
dovek_async::Async<void> completion_ready(std::shared_ptr<delivery::Completion> channel) {
  auto waiting = dovek_async::wait_until(channel->waiters(), [channel] { return channel->ready(); });
  co_await std::move(waiting);
}

RootMessageDelivery make_delivery(const ReceiverState& state, const RootMessageEnvelope& envelope,
                                  std::shared_ptr<delivery::Completion> channel) {
  // Held weakly, so a delivery the session keeps does not keep the runtime's shared state alive; a
  // hook called after that state is gone does nothing.
  std::weak_ptr<RootMessagingRuntime::Shared> weak = state.shared;
  // The delivery holds the counter itself plus its present value. Handed out at 0, it turns stale
  // once join_task moves the counter to 1.
  return RootMessageDelivery{.turn = RootMessageTurn::from_envelope(envelope),
                             .generation_counter = state.shared->generation,
                             .generation = state.shared->generation->load(std::memory_order_acquire),
                             .on_start =
                                 [weak, envelope] {
                                   if (auto shared = weak.lock()) set_inherited(*shared, envelope);
                                 },
                             .on_finish =
                                 [weak] {
                                   if (auto shared = weak.lock()) set_inherited(*shared, std::nullopt);
                                 },
                             .completion = std::make_shared<delivery::CompletionSender>(std::move(channel))};
}

// Hands one claimed message to the session and settles it; false when the task must end.
dovek_async::Async<bool> deliver(ReceiverState& state, std::shared_ptr<const StopSignal> stop,
                                 RootMessageEnvelope envelope) {
  state.presence.state = RootAgentState::Busy;
  // Awaited before the hand-over, so the Busy record cannot be written after the Idle one that
  // follows the turn.
  auto busy = blocking(state, [active = state.active, record = state.presence] { publish_state(*active, record); });
  co_await std::move(busy);

  // One slot is enough, since CompletionSender passes on only its first answer.
  auto channel = std::make_shared<delivery::Completion>(1);
  auto sending = state.deliveries->send(make_delivery(state, envelope, channel));
  if (!co_await std::move(sending)) {
    // The session takes no more deliveries: the message waits for its next receiver.
    auto back = blocking(state, [active = state.active, envelope] { (void)return_message(*active, envelope); });
    co_await std::move(back);
    co_return false;
  }

  auto racing = dovek_async::first_of(completion_ready(channel), stopped(stop));
  co_await std::move(racing);
  // A completion already there wins over the stop: a message the session gave back is returned,
  // not settled as interrupted.
  if (channel->ready()) {
    std::optional<RootMessageTurnCompletion> completion;
    if (RootMessageTurnCompletion value; channel->try_receive(value)) completion = std::move(value);
    // Stays false when the channel ended without a value; finish_delivery then settles the message
    // as interrupted.
    const bool returned = completion && std::holds_alternative<RootMessageTurnCompletion::Returned>(completion->value);
    // Settling is tried about once a second until it succeeds, and no other message is claimed
    // meanwhile. If the stop comes first, the task ends with the message unsettled, for
    // recover_processing to deal with at the next binding.
    for (;;) {
      auto settling = blocking(state, [store = state.store, active = state.active, envelope, completion] {
        return finish_delivery(store, *active, envelope, completion);
      });
      if (co_await std::move(settling)) break;
      auto waiting = pause(stop);
      if (!co_await std::move(waiting)) co_return false;
    }
    state.presence.state = RootAgentState::Idle;
    auto idle = blocking(state, [active = state.active, record = state.presence] { publish_state(*active, record); });
    co_await std::move(idle);
    if (returned) {
      // Claimed again at once, a message the session keeps giving back would go round without
      // end: it waits for the next pause.
      auto waiting = pause(stop);
      co_return co_await std::move(waiting);
    }
    co_return true;
  }
  // The stop came with no answer. This is tried once, without the retries above: if the outcome
  // cannot be published, the message is not completed.
  auto interrupting = blocking(state, [store = state.store, active = state.active, envelope] {
    if (publish_outcome(store, envelope, RootMessageKind::Status, "peer request was interrupted by a session change"))
      (void)complete_message(*active, envelope, RootMessageOutcome::Interrupted);
  });
  co_await std::move(interrupting);
  co_return false;
}

dovek_async::Async<void> receive_messages(ReceiverState& state, std::shared_ptr<StopSignal> stop) {
  // At the end the session is told that no more deliveries come.
  struct DropReceiver {
    // Done in a destructor so that it happens on each co_return and also when an exception leaves
    // the coroutine.
    StopSignal& s;
    Deliveries& out;
    ~DropReceiver() {
      s.drop_receiver();
      out.finish();
    }
  } drop{*stop, *state.deliveries};

  // Nothing touches the mailbox before the session's transcript exists.
  bool waited = false;
  // The race's result is ignored; both flags are read again on each round.
  while (!state.shared->session_ready.load(std::memory_order_acquire)) {
    if (stop->raised()) co_return;
    waited = true;
    auto racing = dovek_async::first_of(ready_or_stopped(state.shared), stopped(stop));
    co_await std::move(racing);
  }
  // A session that was ready from the start had its presence published by prepare_session_binding.
  // One that became ready later publishes here, and no message is claimed until that has worked.
  if (waited) {
    for (;;) {
      auto publishing = blocking(state, [active = state.active, record = state.presence] {
        auto published = active->publish_presence(record);
        if (!published)
          dovek_log::warn(kLogTarget, "failed to publish root-agent presence",
                          {{"error", published.error().message()}});
        return published.has_value();
      });
      if (co_await std::move(publishing)) break;
      auto waiting = pause(stop);
      if (!co_await std::move(waiting)) co_return;
    }
  }

  auto ex = co_await dovek_async::current_executor();
  wake::MailboxWake wake(ex, state.active->mailbox().pending, state.watch);
  for (;;) {
    if (stop->raised()) co_return;
    auto claiming = blocking(state, [active = state.active] { return claim_attempt(*active); });
    ClaimAttempt attempt = co_await std::move(claiming);
    if (attempt.kind == ClaimAttempt::Kind::Claimed) {
      auto delivering = deliver(state, stop, std::move(*attempt.envelope));
      if (!co_await std::move(delivering)) co_return;
      // Claims again without a pause, so a backlog drains one message after another.
      continue;
    }
    // Only an empty, watched mailbox gets the long wait. A failed claim, or an empty mailbox
    // without a watch, falls through to the one-second pause.
    if (attempt.kind == ClaimAttempt::Kind::Empty && wake.watching()) {
      auto racing = dovek_async::first_of(stopped(stop), wake.ready(), dovek_async::sleep_for(kReconcile));
      co_await std::move(racing);
      if (stop->raised()) co_return;
      (void)wake.take();
      continue;
    }
    auto waiting = pause(stop);
    if (!co_await std::move(waiting)) co_return;
  }
}

dovek_async::Async<void> receive_loop(ReceiverState state, std::shared_ptr<StopSignal> stop) {
  {
    auto receiving = receive_messages(state, std::move(stop));
    co_await std::move(receiving);
  }
  // Letting go of the registration removes the presence file and unlocks: file work, which the
  // pool does when this held the last reference.
  auto releasing = blocking(state, [active = std::move(state.active)]() mutable { active.reset(); });
  co_await std::move(releasing);
}

}  // namespace

dovek_async::Async<void> stopped(std::shared_ptr<const StopSignal> stop) {
  auto waiting = dovek_async::wait_until(stop->waiters(), [stop] { return stop->raised(); });
  co_await std::move(waiting);
}

// Without an envelope a null pointer is stored, and messages sent afterwards inherit nothing.
void set_inherited(RootMessagingRuntime::Shared& shared, std::optional<RootMessageEnvelope> envelope) {
  shared.inherited.store(envelope ? std::make_shared<const RootMessageEnvelope>(std::move(*envelope)) : nullptr);
}

// The signal is shared: the task watches it, and whoever claims the returned pair can raise it.
RootMessagingRuntime::ReceiverTask::Pair spawn_receiver(const dovek_async::Executor& ex, ReceiverState state) {
  auto stop = std::make_shared<StopSignal>();
  auto task = dovek_async::spawn(ex, receive_loop(std::move(state), stop));
  return {std::move(stop), std::move(task)};
}

}  // namespace dovek_runtime::root_messaging
