// Dropping every child at once: the drains of a shutdown, a suspension (logout) and a reset (a
// new root session), the gates that refuse work meanwhile, and the quarantine a failed
// credential save leaves.

#include "async/race.h"
#include "dovek-runtime/subagents/coordinator/state.h"
#include "log/log.h"

namespace dovek_runtime::subagents::coordinator {

namespace {

constexpr const char* kShuttingDown = "local agent runtime is shutting down";

}  // namespace

// Answers a command that arrives while a drain is under way, whichever kind of drain it is. The
// branch is chosen at compile time because the replies carry different error types: a string for
// the agent commands, a RootSyncError for a root sync or a suspension. Lists, waits and task
// events match neither branch, so nothing is sent for them here.
void Coordinator::reject_during_drain(Envelope& env) {
  std::visit(
      [](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, SpawnCmd> || std::is_same_v<T, SendMessageCmd> ||
                      std::is_same_v<T, FollowupTaskCmd> || std::is_same_v<T, InterruptCmd> ||
                      std::is_same_v<T, ShutdownCmd>) {
          cmd.reply.send(std::unexpected(std::string(kShuttingDown)));
        } else if constexpr (std::is_same_v<T, SyncRootCmd> || std::is_same_v<T, SuspendCmd>) {
          cmd.reply.send(std::unexpected(root_sync::RootSyncError::shutting_down()));
        }
      },
      env);
}

// Refuses just the commands that give a child work. A root sync is left unanswered because
// sync_root checks the quarantine itself, and a sync under another identity is what lifts it.
void Coordinator::reject_quarantined(Envelope& env, const std::string& text) {
  std::visit(
      [&](auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, SpawnCmd> || std::is_same_v<T, SendMessageCmd> ||
                      std::is_same_v<T, FollowupTaskCmd>) {
          cmd.reply.send(std::unexpected(text));
        }
      },
      env);
}

// Cancels nothing itself: ending the children's work is the drain's part. By the time on_cleared
// runs, the old children and messages are gone and root_context_ is already the new one.
void Coordinator::install_context(RootContext context) {
  children_.clear();
  activation_order_.clear();
  pending_root_messages_.clear();
  delivering_root_messages_.clear();
  if (callbacks_.root_message_sink) callbacks_.root_message_sink(std::nullopt, 0);
  root_context_ = std::move(context);
  suspended_ = false;
  if (callbacks_.on_cleared) callbacks_.on_cleared();
  bump_revision();
}

dovek_async::Async<void> Coordinator::sync_root(SyncRootCmd cmd) {
  // A quarantine binds one credential identity: after a failure under A, a sync with A gets the
  // stored reason, while a sync with B lifts the quarantine and installs its context without a
  // drain. Tested before suspended_, since finish_suspend can leave both set and the refusal has
  // to win.
  if (quarantine_) {
    if (cmd.context.credential_identity == quarantine_->identity) {
      cmd.reply.send(std::unexpected(root_sync::RootSyncError::quarantined(quarantine_->reason)));
      co_return;
    }
    quarantine_.reset();
    install_context(std::move(cmd.context));
    complete_root_sync(cmd.claim, std::move(cmd.reply));
    co_return;
  }
  if (suspended_) {
    install_context(std::move(cmd.context));
    complete_root_sync(cmd.claim, std::move(cmd.reply));
    co_return;
  }
  // The children have to go for another session, or when plan mode goes from off to on. Within one
  // session, on to off or a new model is written into the live context and the children keep
  // running.
  bool same_session = cmd.context.session_id == root_context_.session_id;
  bool plan_switched_on = cmd.context.plan_mode && !root_context_.plan_mode;
  if (same_session && !plan_switched_on) {
    root_context_.model = std::move(cmd.context.model);
    root_context_.plan_mode = cmd.context.plan_mode;
    root_context_.reasoning_effort = cmd.context.reasoning_effort;
    root_context_.account_id = std::move(cmd.context.account_id);
    root_context_.credential_identity = cmd.context.credential_identity;
    complete_root_sync(cmd.claim, std::move(cmd.reply));
    co_return;
  }
  // The reply travels inside the drain, so finish_reset answers this sync, possibly after this
  // coroutine has returned.
  auto op =
      begin_drain(DrainReset{.context = std::move(cmd.context), .claim = cmd.claim, .reply = std::move(cmd.reply)});
  co_await std::move(op);
}

dovek_async::Async<void> Coordinator::begin_drain(Drain drain) {
  drain_ = std::move(drain);
  // Makes earlier timers stale: once the count goes from 3 to 4, a timeout still queued with 3 is
  // ignored by on_drain_timed_out.
  ++drain_generation_;
  for (auto& [id, rec] : children_) {
    std::visit(
        [](auto& st) {
          if constexpr (requires { st.cancel; }) st.cancel.cancel();
        },
        rec.state);
  }
  // With no permit held there is nothing to wait for. Otherwise drain_ stays set, and the timer
  // bounds the wait for children that are slow to react to their cancellation.
  if (!any_permit_held()) {
    auto op = finish_drain();
    co_await std::move(op);
    co_return;
  }
  if (drain_timer_) drain_timer_->abort();
  drain_timer_ = dovek_async::spawn(executor_, drain_timer(drain_generation_, channel_));
}

dovek_async::Async<void> Coordinator::finish_drain() {
  if (!drain_) co_return;
  // Taken out before the first suspension point, so a second call finds no drain and returns
  // instead of finishing this one twice.
  Drain drain = std::move(*drain_);
  drain_.reset();
  if (drain_timer_) drain_timer_->abort();
  drain_timer_.reset();
  // Kept in a named local because the coroutine reads `this` through the closure, which must
  // outlive it. A throwing factory becomes an error outcome, so the drain's reply is still
  // answered.
  auto factory_shutdown = [this]() -> dovek_async::Async<std::expected<void, std::string>> {
    try {
      auto op = worker_factory_->shutdown();
      co_return co_await std::move(op);
    } catch (...) {
      co_return std::unexpected(std::string("agent worker factory panicked"));
    }
  };
  auto first = factory_shutdown();
  auto outcome = co_await std::move(first);
  if (auto* reset = std::get_if<DrainReset>(&drain)) {
    finish_reset(std::move(*reset), std::move(outcome));
  } else if (auto* suspend = std::get_if<DrainSuspend>(&drain)) {
    finish_suspend(std::move(*suspend), std::move(outcome));
  } else {
    finish_shutdown(std::move(std::get<DrainShutdown>(drain).reply), std::move(outcome));
  }
  // A shutdown that was held back gets its own factory shutdown after the drain's answer. If a
  // reset has just failed, finish_shutdown reports that quarantine even when this second attempt
  // succeeds.
  if (pending_shutdown_) {
    ShutdownReply reply = std::move(*pending_shutdown_);
    pending_shutdown_.reset();
    auto again = factory_shutdown();
    auto second = co_await std::move(again);
    finish_shutdown(std::move(reply), std::move(second));
  }
}

void Coordinator::finish_reset(DrainReset drain, std::expected<void, std::string> outcome) {
  if (outcome) {
    install_context(std::move(drain.context));
    complete_root_sync(drain.claim, std::move(drain.reply));
    return;
  }
  // The old context stays in place, and the quarantine takes the identity of the context that was
  // refused, so retrying the same sync is refused too.
  quarantine_ = Quarantine{outcome.error(), drain.context.credential_identity};
  drain.reply.send(std::unexpected(root_sync::RootSyncError::quarantined(outcome.error())));
}

void Coordinator::finish_suspend(DrainSuspend drain, std::expected<void, std::string> outcome) {
  children_.clear();
  activation_order_.clear();
  pending_root_messages_.clear();
  delivering_root_messages_.clear();
  if (callbacks_.root_message_sink) callbacks_.root_message_sink(std::nullopt, 0);
  suspended_ = true;
  if (callbacks_.on_cleared) callbacks_.on_cleared();
  bump_revision();
  // A failed factory shutdown doesn't fail the suspension, which is answered with success. The
  // failure lives on as a quarantine on the identity being suspended.
  if (!outcome) {
    dovek_log::warn(kLogTarget, "child agent refresh drain failed during logout", {{"error", outcome.error()}});
    quarantine_ = Quarantine{outcome.error(), root_context_.credential_identity};
  }
  drain.reply.send({});
}

void Coordinator::finish_shutdown(ShutdownReply reply, std::expected<void, std::string> outcome) {
  // Closed before the answer: a call made once the shutdown has answered finds the runtime shut
  // down, not a queue that takes the call and then drops it.
  shut_down_ = true;
  channel_->commands.close();
  if (quarantine_) {
    reply.send(std::unexpected(root_sync::RootSyncError::quarantined(quarantine_->reason).message()));
  } else {
    reply.send(std::move(outcome));
  }
}

dovek_async::Async<void> Coordinator::on_drain_timed_out(DrainTimedOutEvent ev) {
  if (!drain_ || ev.generation != drain_generation_) co_return;
  // Ids are collected first because the loop below suspends and changes child records, so map
  // iterators can't be held across it.
  std::vector<std::string> active;
  for (const auto& [id, rec] : children_) {
    if (!rec.is_terminal()) active.push_back(id);
  }
  for (const auto& id : active) {
    auto it = children_.find(id);
    if (it == children_.end() || it->second.is_terminal()) continue;
    // A child still in its first preparation was never announced: it goes as a failed
    // preparation would.
    if (auto* p = std::get_if<Preparing>(&it->second.state);
        p && p->pending && std::holds_alternative<PendingSpawn>(*p->pending)) {
      PendingOp pending = std::move(*p->pending);
      std::vector<Waiter> waiters = std::move(p->waiters);
      orphan(p->task);
      p->permit.release();
      fail_preparation(id, std::move(pending), std::nullopt, std::move(waiters), "agent preparation cancelled");
      continue;
    }
    bool cleaned = true;
    if (WorkerPtr worker = it->second.kept_worker()) {
      auto op = clean_up_worker(worker);
      cleaned = co_await std::move(op);
    }
    // Looked up again, as the record may have gone while the cleanup was awaited.
    it = children_.find(id);
    if (it == children_.end()) continue;
    ChildRecord& rec = it->second;
    ++rec.sequence;
    auto [reply, waiters] = rec.transition_terminal(AgentState::Interrupted, orphans_);
    // A worker whose cleanup failed is not kept for later use.
    if (!cleaned) std::get<Terminal>(rec.state).worker.reset();
    auto snap = snapshot(id);
    if (snap && callbacks_.on_snapshot) callbacks_.on_snapshot(*snap);
    bump_revision();
    reply.send(std::unexpected(std::string("agent creation cancelled")));
    if (snap) {
      for (auto& w : waiters) w.send(*snap);
    }
  }
  // Finishes without asking any_permit_held again, which is what keeps a child that ignores its
  // cancellation from holding the drain forever.
  auto op = finish_drain();
  co_await std::move(op);
}

// Holds the channel, not the coordinator, and reports by an event, so the timeout is handled in
// turn with the other envelopes.
dovek_async::Async<void> drain_timer(uint64_t generation, std::shared_ptr<CoordinatorLink::Shared> channel) {
  auto sleep = dovek_async::sleep_for(kDrainTimeout);
  co_await std::move(sleep);
  auto send = channel->commands.send(Envelope{DrainTimedOutEvent{generation}});
  co_await std::move(send);
}

}  // namespace dovek_runtime::subagents::coordinator
