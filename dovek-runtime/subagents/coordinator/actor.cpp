// The coordinator's task: its loop over commands and events, the gates in front of the commands,
// the tasks it starts for a child's steps, and what it does when one of them reports back.

#include "async/race.h"
#include "dovek-runtime/subagents/coordinator/state.h"
#include "log/log.h"

namespace dovek_runtime::subagents::coordinator {

namespace {

// Runs `op` into `out`; an exception out of it is the crash text `crashed`.
template <class T>
dovek_async::Async<void> contained(dovek_async::Async<std::expected<T, std::string>> op,
                                   std::optional<std::expected<T, std::string>>& out, const char* crashed) {
  try {
    // `out` is filled only when `op` has ended. If another racer wins, it may still be empty, so
    // callers look at the winner's index before they read it.
    out.emplace(co_await std::move(op));
  } catch (...) {
    // The exception becomes an ordinary error value, so the race sees a normal completion and the
    // task still gets to send its event.
    out.emplace(std::unexpected(std::string(crashed)));
  }
}

// Waits for a task whose event has already arrived. The result came with that event, so an
// exception from the join has nothing to add and is dropped; no handle means nothing to wait for.
dovek_async::Async<void> join_quietly(std::optional<dovek_async::TaskHandle<void>> task) {
  if (!task) co_return;
  try {
    auto op = task->join();
    co_await std::move(op);
  } catch (...) {
  }
}

// Separates what the coordinator's own tasks report from what callers ask for; `handle` uses it to
// let events past the gates. A new event type has to be added here, or it ends up in
// `handle_command`, which has no branch for it.
template <class T>
constexpr bool is_event = std::is_same_v<T, PreparedEvent> || std::is_same_v<T, CreatedEvent> ||
                          std::is_same_v<T, TurnFinishedEvent> || std::is_same_v<T, DrainTimedOutEvent>;

}  // namespace

// Works on its own copies and never touches the coordinator's records; its one way back is the
// event it sends at the end, also when it was cancelled or the factory threw. `phase` lets
// `on_prepared` tell this step from a later one of the same child.
dovek_async::Async<void> preparation_task(std::shared_ptr<AgentWorkerFactory> factory, RootContext context,
                                          SpawnAgentArgs request, std::string id, uint64_t phase, CancelToken child,
                                          CancelToken caller, std::shared_ptr<CoordinatorLink::Shared> channel) {
  PreparedEvent ev{.id = std::move(id), .phase = phase, .outcome = std::string()};
  // A token that is already set wins without a call to the factory. The caller's is looked at
  // first, so it decides when both are set.
  if (caller.is_cancelled()) {
    ev.outcome = PreparedEvent::ByCaller{};
  } else if (child.is_cancelled()) {
    ev.outcome = PreparedEvent::ByChild{};
  } else {
    std::optional<std::expected<std::filesystem::path, std::string>> got;
    // The factory is called inside a coroutine, so an exception thrown by the call itself, before
    // it returns anything to await, also reaches `contained`.
    auto resolve = [&]() -> dovek_async::Async<std::expected<std::filesystem::path, std::string>> {
      auto op = factory->canonical_workdir(std::move(context), std::move(request));
      co_return co_await std::move(op);
    };
    // The index follows the argument order: 0 is the factory's answer, 1 the caller's token, 2 the
    // child's.
    auto race = dovek_async::first_of(contained(resolve(), got, "agent worker factory panicked"), caller.cancelled(),
                                      child.cancelled());
    size_t first = co_await std::move(race);
    if (first == 1) {
      ev.outcome = PreparedEvent::ByCaller{};
    } else if (first == 2) {
      // Only index 0 is left from here on, and then `got` holds a value, since `contained` fills
      // it on success and on an exception alike.
      ev.outcome = PreparedEvent::ByChild{};
    } else if (*got) {
      ev.outcome = std::move(**got);
    } else {
      ev.outcome = std::move(got->error());
    }
  }
  auto send = channel->commands.send(Envelope{std::move(ev)});
  co_await std::move(send);
}

dovek_async::Async<void> creation_task(std::shared_ptr<AgentWorkerFactory> factory, ChildSpec spec, uint64_t phase,
                                       CancelToken creation, CancelToken caller,
                                       std::shared_ptr<CoordinatorLink::Shared> channel) {
  // Starts out as cancelled, which stands unless the factory wins the race. Unlike preparation,
  // creation does not report which of the two tokens ended it. The id is read here because `spec`
  // is moved into the factory later.
  CreatedEvent ev{.id = spec.id.str(), .phase = phase, .outcome = CreatedEvent::Cancelled{}};
  if (!creation.is_cancelled() && !caller.is_cancelled()) {
    std::optional<std::expected<std::unique_ptr<AgentWorker>, std::string>> got;
    auto create = [&]() -> dovek_async::Async<std::expected<std::unique_ptr<AgentWorker>, std::string>> {
      auto op = factory->create(std::move(spec));
      co_return co_await std::move(op);
    };
    auto race = dovek_async::first_of(contained(create(), got, "agent worker factory panicked"), creation.cancelled(),
                                      caller.cancelled());
    size_t first = co_await std::move(race);
    if (first == 0) {
      if (*got) {
        ev.outcome = std::move(**got);
      } else {
        ev.outcome = std::move(got->error());
      }
    }
  }
  auto send = channel->commands.send(Envelope{std::move(ev)});
  co_await std::move(send);
}

// There is no race here: the token goes to the worker, and the turn is over when `run_turn`
// returns. A worker slow to react to `cancel` therefore delays the event.
dovek_async::Async<void> turn_task(std::string id, uint64_t phase, WorkerPtr worker, TurnInput input,
                                   CancelToken cancel, std::shared_ptr<CoordinatorLink::Shared> channel) {
  TurnFinishedEvent ev{.id = std::move(id), .phase = phase, .outcome = TurnOutcome::failed("agent worker panicked")};
  try {
    // The lock is held for the whole turn, so `clean_up_worker`, which takes the same lock, cannot
    // shut the worker down in the middle of it. The guard ends with the try block, before the
    // event is sent.
    auto locking = worker->lock.lock();
    auto guard = co_await std::move(locking);
    auto op = worker->worker->run_turn(std::move(input), cancel);
    ev.outcome = co_await std::move(op);
  } catch (...) {
    ev.outcome = TurnOutcome::failed("agent worker panicked");
  }
  auto send = channel->commands.send(Envelope{std::move(ev)});
  co_await std::move(send);
}

// Gives false only when the time limit wins. No worker at all counts as cleaned, and so does a
// shutdown that threw. The loop awaits this and takes no other envelope meanwhile, which the limit
// bounds.
dovek_async::Async<bool> Coordinator::clean_up_worker(WorkerPtr worker) {
  if (!worker || !worker->worker) co_return true;
  bool done = false;
  // The worker is a parameter and not a capture: parameters are copied into the coroutine's frame
  // and keep the worker alive there, while captures live in the lambda object.
  auto clean = [](WorkerPtr w, bool& done) -> dovek_async::Async<void> {
    try {
      auto locking = w->lock.lock();
      auto guard = co_await std::move(locking);
      auto op = w->worker->shutdown();
      co_await std::move(op);
    } catch (...) {
    }
    done = true;
  };
  // Waiting for the worker's lock counts against the limit too, not just the shutdown itself.
  auto race = dovek_async::first_of(clean(worker, done), dovek_async::sleep_for(kWorkerCleanupLimit));
  size_t first = co_await std::move(race);
  if (first == 0 && done) co_return true;
  dovek_log::warn(kLogTarget, "timed out cleaning up local agent worker");
  co_return false;
}

// Ends the preparation in one of two ways: a directory with no cancellation moves on to
// `activate_prepared`, anything else to `fail_preparation`. An event whose phase is not the
// child's current one is ignored.
dovek_async::Async<void> Coordinator::on_prepared(PreparedEvent ev) {
  auto it = children_.find(ev.id);
  auto* p = it != children_.end() ? std::get_if<Preparing>(&it->second.state) : nullptr;
  if (!p || p->phase != ev.phase || !p->pending) co_return;
  // The handle is taken out of the record so that it is joined just once. The event is the last
  // thing the task sends, so the wait is short.
  auto joined = join_quietly(std::exchange(p->task, std::nullopt));
  co_await std::move(joined);
  // Nothing found before the await is relied on after it: child, state and phase are looked up and
  // checked again.
  it = children_.find(ev.id);
  p = it != children_.end() ? std::get_if<Preparing>(&it->second.state) : nullptr;
  if (!p || p->phase != ev.phase || !p->pending) co_return;
  // The tokens are read again, because a cancellation may come after the task sent its directory.
  // Waiters and a pending drain count as cancelled by the child's side.
  bool by_caller = std::visit([](const auto& op) { return op.cancel.is_cancelled(); }, *p->pending) ||
                   std::holds_alternative<PreparedEvent::ByCaller>(ev.outcome);
  bool by_child = std::holds_alternative<PreparedEvent::ByChild>(ev.outcome) || !p->waiters.empty() ||
                  drain_.has_value() || p->cancel.is_cancelled();
  auto* dir = std::get_if<std::filesystem::path>(&ev.outcome);
  if (dir && !by_caller && !by_child) {
    // Both are moved out first, since `activate_prepared` assigns a new state over the one `p`
    // points to.
    PendingOp pending = std::move(*p->pending);
    Permit permit = std::move(p->permit);
    activate_prepared(ev.id, std::move(*dir), std::move(pending), std::move(permit));
    co_return;
  }
  // When both sides cancelled, the child's text wins. The last branch is reached only with neither
  // set and no directory, so the outcome must be the error string.
  std::string text = by_caller && !by_child ? "agent operation cancelled"
                     : by_child             ? "agent preparation cancelled"
                                            : std::get<std::string>(ev.outcome);
  PendingOp pending = std::move(*p->pending);
  // Moving the value out leaves the optional engaged; the reset marks the operation as taken.
  p->pending.reset();
  std::optional<Prior> prior = std::move(p->prior);
  std::vector<Waiter> waiters = std::move(p->waiters);
  // The slot is free before the refusal goes out, so a caller that tries again at once does not
  // find it still taken by this child.
  p->permit.release();
  fail_preparation(ev.id, std::move(pending), std::move(prior), std::move(waiters), text);
}

// Takes the worker into the child, or shuts it down if the child no longer wants it. A worker owns
// resources until its shutdown, so each path that turns one away passes through `clean_up_worker`.
dovek_async::Async<void> Coordinator::on_created(CreatedEvent ev) {
  auto it = children_.find(ev.id);
  auto* c = it != children_.end() ? std::get_if<Creating>(&it->second.state) : nullptr;
  auto* worker = std::get_if<std::unique_ptr<AgentWorker>>(&ev.outcome);
  if (!c || c->phase != ev.phase) {
    // A worker nobody waits for any more is cleaned up and dropped.
    if (worker && *worker) {
      auto stale = std::make_shared<SharedWorker>();
      stale->worker = std::move(*worker);
      auto op = clean_up_worker(std::move(stale));
      co_await std::move(op);
    }
    co_return;
  }
  auto joined = join_quietly(std::exchange(c->task, std::nullopt));
  co_await std::move(joined);
  it = children_.find(ev.id);
  c = it != children_.end() ? std::get_if<Creating>(&it->second.state) : nullptr;
  if (!c || c->phase != ev.phase) co_return;
  // A cancellation outweighs the outcome: a factory error that arrives after an interrupt ends the
  // child as interrupted, not failed.
  bool cancelled = !c->waiters.empty() || drain_.has_value() || c->cancel.is_cancelled() ||
                   c->operation_cancel.is_cancelled() || std::holds_alternative<CreatedEvent::Cancelled>(ev.outcome);
  if (auto* error = std::get_if<std::string>(&ev.outcome); error && !cancelled) {
    finish_creation(ev.id, AgentState::Failed, *error);
    co_return;
  }
  if (worker && *worker && !cancelled) {
    accept_worker(ev.id, std::move(*worker));
    co_return;
  }
  // The unwanted worker is cleaned up before the child is reported as ended, so waiters are
  // answered after that attempt.
  if (worker && *worker) {
    auto unwanted = std::make_shared<SharedWorker>();
    unwanted->worker = std::move(*worker);
    auto op = clean_up_worker(std::move(unwanted));
    co_await std::move(op);
  }
  finish_creation(ev.id, AgentState::Interrupted, "agent creation cancelled");
}

// Closes a turn in a fixed order: join the task, clean up the worker, settle the final state,
// publish it, answer the waiters, and only then start the next queued message.
dovek_async::Async<void> Coordinator::on_turn_finished(TurnFinishedEvent ev) {
  auto it = children_.find(ev.id);
  auto* r = it != children_.end() ? std::get_if<Running>(&it->second.state) : nullptr;
  if (!r || r->phase != ev.phase) co_return;
  auto joined = join_quietly(std::exchange(r->task, std::nullopt));
  co_await std::move(joined);
  // A copy of the shared pointer keeps the worker alive through the awaits, whatever becomes of
  // the record.
  WorkerPtr worker = r->worker;
  // Happens after completed turns as well as failed ones. The result decides below whether the
  // child may keep its worker.
  auto cleaning = clean_up_worker(worker);
  bool cleaned = co_await std::move(cleaning);
  it = children_.find(ev.id);
  r = it != children_.end() ? std::get_if<Running>(&it->second.state) : nullptr;
  if (!r || r->phase != ev.phase) co_return;

  AgentState state = AgentState::Failed;
  std::optional<std::string> text;
  // A clean-up that timed out outranks the turn's own outcome: even a finished turn ends as
  // failed, and its final text is not used.
  if (!cleaned) {
    text = "agent worker cleanup timed out; queued messages were discarded";
  } else if (auto* finished = std::get_if<TurnOutcome::Finished>(&ev.outcome.value)) {
    state = finished->state;
    text = std::move(finished->final_text);
  } else {
    text = std::move(std::get<TurnOutcome::Failed>(ev.outcome.value).error);
  }
  // These two are not final states; a worker that reports one of them is recorded as failed, so
  // that a terminal child never looks active.
  if (state == AgentState::Starting || state == AgentState::Running) state = AgentState::Failed;
  // A turn someone interrupted ends interrupted even when its worker finished it regardless, so
  // no queued message starts behind the interrupt; a turn that failed stays failed.
  if (cleaned && (drain_ || (!r->waiters.empty() && state != AgentState::Failed))) state = AgentState::Interrupted;

  auto waiters = complete_turn_record(ev.id, std::move(text), state);
  if (!waiters) co_return;
  ChildRecord& rec = children_.at(ev.id);
  // Without a kept worker, a later follow-up finds none to reuse.
  if (!cleaned || drain_) std::get<Terminal>(rec.state).worker.reset();
  // An interrupt outside a drain keeps the queue: its messages are not started below, but they
  // stay for a later turn.
  if (!cleaned || drain_ || state == AgentState::Failed) rec.mailbox.clear();
  auto snap = snapshot(ev.id);
  if (snap && callbacks_.on_snapshot) callbacks_.on_snapshot(*snap);
  bump_revision();
  reply_snapshot(ev.id, std::move(*waiters));

  bool queued = false;
  if (state == AgentState::Completed && !rec.mailbox.empty()) {
    // Taken off before the start, so the new turn does not find its own message still queued.
    AgentMessage next = std::move(rec.mailbox.front());
    rec.mailbox.pop_front();
    queued = start_queued_turn(ev.id, next);
    // No turn could start: the message stays first in line for a later turn.
    if (!queued) children_.at(ev.id).mailbox.push_front(std::move(next));
  }
  // A child that went straight into its next turn is not finished, so the number of finished ones
  // has not grown.
  if (!queued) evict_inactive();
}

dovek_async::Async<void> Coordinator::handle_command(Envelope env) {
  // The gates, in order: a pending drain, the suspension, the quarantine.
  if (drain_) {
    if (auto* shutdown = std::get_if<ShutdownCmd>(&env)) {
      pending_shutdown_ = std::move(shutdown->reply);  // a shutdown kept before is dropped unanswered
      co_return;
    }
    // Commands that read state or settle messages already in flight still pass during a drain; the
    // others are refused at once.
    if (!std::holds_alternative<ListCmd>(env) && !std::holds_alternative<WaitCmd>(env) &&
        !std::holds_alternative<FinishRootMessagesCmd>(env) && !std::holds_alternative<ReturnMessagesCmd>(env)) {
      reject_during_drain(env);
      co_return;
    }
  }
  // Just the three commands that bring in new work can be refused by the next two gates. Listing,
  // waiting, interrupting, root sync and shutdown still work while suspended or quarantined. With
  // both in force, the suspension's text is the one sent.
  bool refusable = std::holds_alternative<SpawnCmd>(env) || std::holds_alternative<SendMessageCmd>(env) ||
                   std::holds_alternative<FollowupTaskCmd>(env);
  if (refusable && suspended_) {
    reject_quarantined(env, "local agent runtime is suspended until account login completes");
    co_return;
  }
  if (refusable && quarantine_) {
    reject_quarantined(env, root_sync::RootSyncError::quarantined(quarantine_->reason).message());
    co_return;
  }

  if (auto* cmd = std::get_if<SpawnCmd>(&env)) {
    spawn(std::move(*cmd));
  } else if (auto* cmd = std::get_if<SendMessageCmd>(&env)) {
    send_message(std::move(*cmd));
  } else if (auto* cmd = std::get_if<FollowupTaskCmd>(&env)) {
    followup_task(std::move(*cmd));
  } else if (auto* cmd = std::get_if<ListCmd>(&env)) {
    cmd->reply.send(snapshots(cmd->targets));
  } else if (auto* cmd = std::get_if<WaitCmd>(&env)) {
    deliver_wait_state(std::move(*cmd));
  } else if (auto* cmd = std::get_if<FinishRootMessagesCmd>(&env)) {
    cmd->reply.send(finish_root_messages(cmd->sequences, cmd->requeue));
  } else if (auto* cmd = std::get_if<InterruptCmd>(&env)) {
    interrupt(std::move(*cmd));
  } else if (auto* cmd = std::get_if<SyncRootCmd>(&env)) {
    // Root sync, suspend and shutdown are the commands awaited here; the others run to their end
    // without suspending the loop.
    auto op = sync_root(std::move(*cmd));
    co_await std::move(op);
  } else if (auto* cmd = std::get_if<SuspendCmd>(&env)) {
    auto op = begin_drain(DrainSuspend{std::move(cmd->reply)});
    co_await std::move(op);
  } else if (auto* cmd = std::get_if<ShutdownCmd>(&env)) {
    auto op = begin_drain(DrainShutdown{std::move(cmd->reply)});
    co_await std::move(op);
  } else if (auto* cmd = std::get_if<ReturnMessagesCmd>(&env)) {
    return_messages(std::move(*cmd));
  }
}

// Events skip the gates: a child's step has to be settled during a drain too, or its permit would
// never come back and the drain could not end.
dovek_async::Async<void> Coordinator::handle(Envelope env) {
  bool event = std::visit([](const auto& e) { return is_event<std::decay_t<decltype(e)>>; }, env);
  if (!event) {
    auto op = handle_command(std::move(env));
    co_await std::move(op);
    co_return;
  }
  if (auto* ev = std::get_if<PreparedEvent>(&env)) {
    auto op = on_prepared(std::move(*ev));
    co_await std::move(op);
  } else if (auto* ev = std::get_if<CreatedEvent>(&env)) {
    auto op = on_created(std::move(*ev));
    co_await std::move(op);
  } else if (auto* ev = std::get_if<TurnFinishedEvent>(&env)) {
    auto op = on_turn_finished(std::move(*ev));
    co_await std::move(op);
  } else if (auto* ev = std::get_if<DrainTimedOutEvent>(&env)) {
    auto op = on_drain_timed_out(*ev);
    co_await std::move(op);
    // Leaves before the check below, which is meant for events that settle a child's step.
    co_return;
  }
  // The last active child has settled: the pending drain ends.
  if (drain_ && !any_permit_held()) {
    auto op = finish_drain();
    co_await std::move(op);
  }
}

// One envelope is handled to its end before the next is received. That is why the handlers can
// change the records without a lock.
dovek_async::Async<void> Coordinator::run() {
  // A destructor, so that it runs on each way out: shutdown, a closed channel, an exception, or
  // the destruction of the coroutine's frame.
  struct Closing {
    Coordinator* c;
    ~Closing() {
      // Later sends fail ("shut down"); commands still queued go unanswered ("stopped before
      // replying").
      c->channel_->commands.close();
      // Comes after the close, so no new command is accepted while the tasks are being stopped.
      c->abort_tasks();
    }
  } closing{this};
  while (!shut_down_) {
    auto receiving = channel_->commands.receive();
    auto env = co_await std::move(receiving);
    // An empty receive means that nothing more will come.
    if (!env) break;
    auto op = handle(std::move(*env));
    co_await std::move(op);
  }
}

}  // namespace dovek_runtime::subagents::coordinator
