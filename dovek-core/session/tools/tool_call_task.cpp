#include "dovek-core/session/tools/tool_call_task.h"

#include <deque>

#include "async/race.h"
#include "async/readiness.h"
#include "async/task.h"
#include "dovek-core/session/tools/tool_calls.h"
#include "log/log.h"

namespace dovek_core::session::tool_call_task {

std::string plan_mode_refusal(std::string_view name) {
  return "(plan mode: `" + std::string(name) +
         "` cannot run while Plan mode is active; suggest the change in plain text or exit plan mode with /plan)";
}

namespace {

using namespace dovek_async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::dispatch::ToolDispatch;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::progress::ToolChunkRx;
using dovek_execution_contracts::progress::ToolChunkTx;
using tool_calls::kLiveBatchChunks;
using tool_calls::kLocalByteCap;
using tool_calls::kLocalChunkCap;
using tool_loop::progress_text;
using turn_events::OwnedTurnEvent;
using CallSpan = dovek_telemetry::tool::ToolCall;
using dovek_telemetry::tool::CallOutcome;

void finish_span(std::optional<CallSpan>& span, CallOutcome outcome) {
  if (!span) return;
  auto taken = std::move(*span);
  span.reset();
  std::move(taken).finish(outcome);
}

}  // namespace

// Fair: requests are served in the order they were made; readers side by side, a writer alone.
// Only the batch's tasks touch it, and they run one at a time on the batch's executor (its loop,
// or a strand of the one the batch runs on): it needs no lock. Each request is woken by its own
// grant, so a release wakes only the calls it lets in, not every call still waiting.
class BatchLock {
 public:
  Async<void> acquire(bool writer) {
    auto request = std::make_shared<Request>(Request{writer});
    queue_.push_back(request);
    grant();
    std::function<bool()> ready = [request] { return request->granted; };
    auto op = wait_until(request->granted_wake, std::move(ready));
    co_await std::move(op);
  }
  void release(bool writer) {
    if (writer) writer_ = false;
    else --readers_;
    grant();
  }

 private:
  struct Request {
    bool writer = false;
    bool granted = false;
    std::shared_ptr<Waiters> granted_wake = std::make_shared<Waiters>();
  };
  void grant() {
    while (!queue_.empty()) {
      auto front = std::move(queue_.front());
      if (front->writer) {
        if (readers_ != 0 || writer_) {
          queue_.front() = std::move(front);
          return;
        }
        writer_ = true;
      } else {
        if (writer_) {
          queue_.front() = std::move(front);
          return;
        }
        ++readers_;
      }
      queue_.pop_front();
      front->granted = true;
      front->granted_wake->notify_all();
    }
  }
  std::deque<std::shared_ptr<Request>> queue_;
  size_t readers_ = 0;
  bool writer_ = false;
};

std::shared_ptr<BatchLock> make_batch_lock() { return std::make_shared<BatchLock>(); }

namespace {

// The batch's live channel; an empty item marks that the last call is done.
using LiveChannel = tool_calls::ToolEventChannel;

// Where one call's events go: the live channel, or a list handed over with the outcome.
struct Sender {
  std::shared_ptr<LiveChannel> live;
  bool start_delivered = false;
  std::vector<OwnedTurnEvent> local;

  Async<void> send(OwnedTurnEvent event) {
    if (!live) {
      local.push_back(std::move(event));
      co_return;
    }
    bool start = std::holds_alternative<turn_events::ToolCallStart>(event);
    auto op = live->send(std::move(event));
    bool sent = co_await std::move(op);
    if (sent && start) start_delivered = true;
  }
};

// The span measures from the hand-over, and is finished here whatever the tool does.
Async<ToolOutcome> finish_tool_call(ToolCall call, std::shared_ptr<const ToolDispatch> dispatch, CancelToken cancel,
                                    ToolChunkTx progress, tool_loop::ToolImagePolicy policy,
                                    std::optional<CallSpan> span) {
  if (span) span->mark_started();
  ToolOutcome outcome;
  try {
    auto op = dispatch->dispatch(call.id, call.function.name, call.function.arguments, cancel, std::move(progress));
    outcome = co_await std::move(op);
    policy.enforce(outcome);
  } catch (...) {
    finish_span(span, CallOutcome::Panicked);
    throw;
  }
  finish_span(span, cancel.is_cancelled() ? CallOutcome::Cancelled
                    : outcome.is_error    ? CallOutcome::Failed
                                          : CallOutcome::Success);
  co_return outcome;
}

// The outcome of the dispatch task, or its failure: a race of a failing join against a timer
// would wait for the timer instead, so the failure travels as a value.
struct Joined {
  ToolOutcome outcome;
  std::exception_ptr failure;
};

Async<Joined> join_caught(TaskHandle<ToolOutcome> task) {
  Joined joined;
  try {
    auto op = task.join();
    joined.outcome = co_await std::move(op);
  } catch (...) {
    joined.failure = std::current_exception();
  }
  co_return joined;
}

ToolOutcome take(Joined joined) {
  if (joined.failure) std::rethrow_exception(joined.failure);
  return std::move(joined.outcome);
}

struct LocalCounters {
  size_t chunks = 0;
  size_t bytes = 0;
};

Async<bool> forward_progress_chunk(std::string chunk, LocalCounters& counters, Sender& sender, const ToolCall& call,
                                   const std::string& name) {
  if (counters.chunks >= kLocalChunkCap || counters.bytes + chunk.size() > kLocalByteCap) co_return false;
  ++counters.chunks;
  counters.bytes += chunk.size();
  {
    OwnedTurnEvent event_ = turn_events::ToolCallChunk{call.id, name, std::move(chunk)};
    auto send_ = sender.send(std::move(event_));
    co_await std::move(send_);
  }
  co_return true;
}

Async<bool> flush_progress_batch(ToolChunkRx& rx, Sender& sender, const ToolCall& call, const std::string& name) {
  std::string joined;
  size_t taken = 0;
  while (taken < kLiveBatchChunks) {
    auto chunk = rx.try_recv();
    if (!chunk) break;
    if (taken++ > 0) joined += '\n';
    joined += *chunk;
  }
  if (taken == 0) co_return false;
  {
    OwnedTurnEvent event_ = turn_events::ToolCallChunk{call.id, name, std::move(joined)};
    auto send_ = sender.send(std::move(event_));
    co_await std::move(send_);
  }
  co_return true;
}

Async<ToolOutcome> execute_tool_call(CallInputs& in, Sender& sender) {
  const auto& d = *in.dispatch;
  const auto& call = in.call;
  auto surface = d.tool_surface_call(call.function.name, call.function.arguments);
  auto effective = d.effective_call(call.function.name, call.function.arguments);

  std::optional<std::string> refusal;
  bool cancelled = false;
  if (in.cancel.is_cancelled()) {
    refusal = "(cancelled by user)";
    cancelled = true;
  } else if (!in.allowed) {
    refusal =
        in.plan_mode ? plan_mode_refusal(call.function.name) : call.function.name + " is unavailable in Default mode";
  } else {
    auto op = d.approve(call.id, call.function.name, call.function.arguments, in.cancel);
    auto decision = co_await std::move(op);
    if (in.cancel.is_cancelled()) {
      refusal = "(cancelled by user)";
      cancelled = true;
    } else if (decision == ApprovalDecision::Deny)
      refusal = d.approval_denial_message(call.function.name, call.function.arguments).value_or("(denied by user)");
  }
  if (refusal) {
    finish_span(in.span, cancelled ? CallOutcome::Cancelled : CallOutcome::Denied);
    auto outcome = ToolOutcome::error(*refusal);
    {
      OwnedTurnEvent event_ = turn_events::ToolCallStart{call.id, effective.name, effective.arguments, surface};
      auto send_ = sender.send(std::move(event_));
      co_await std::move(send_);
    }
    {
      OwnedTurnEvent event_ = turn_events::ToolCallChunk{call.id, effective.name, progress_text(*refusal)};
      auto send_ = sender.send(std::move(event_));
      co_await std::move(send_);
    }
    {
      OwnedTurnEvent event_ = turn_events::ToolCallEnd{.call_id = call.id,
                                                       .name = effective.name,
                                                       .shell_command = std::nullopt,
                                                       .content = outcome.content,
                                                       .success = false,
                                                       .ui_hidden_suffix_lines = 0};
      auto send_ = sender.send(std::move(event_));
      co_await std::move(send_);
    }
    co_return outcome;
  }

  auto started = std::chrono::steady_clock::now();
  tool_loop::log_tool_started(call);
  {
    OwnedTurnEvent event_ = turn_events::ToolCallStart{call.id, effective.name, effective.arguments, surface};
    auto send_ = sender.send(std::move(event_));
    co_await std::move(send_);
  }

  auto channel = ToolChunkTx::channel();
  ToolChunkRx& rx = channel.second;
  auto ex = co_await dovek_async::current_executor();
  std::optional<CallSpan> span;
  span.swap(in.span);
  auto task = dovek_async::spawn(
      ex, finish_tool_call(call, in.dispatch, in.cancel, std::move(channel.first), in.policy, std::move(span)));
  bool forwarded = false;
  std::optional<ToolOutcome> outcome;
  if (sender.live) {
    while (!outcome) {
      {
        auto op_ = flush_progress_batch(rx, sender, call, effective.name);
        bool sent_ = co_await std::move(op_);
        forwarded = sent_ || forwarded;
      }
      std::optional<Joined> joined;
      auto race = first_of(into(join_caught(task), joined), sleep_for(in.flush_period));
      if (co_await std::move(race) == 0) outcome = take(std::move(*joined));
    }
    {
      auto op_ = flush_progress_batch(rx, sender, call, effective.name);
      bool sent_ = co_await std::move(op_);
      forwarded = sent_ || forwarded;
    }
  } else {
    LocalCounters counters;
    while (!outcome) {
      // One wait for the task's end and the next chunk, taking nothing: a chunk that comes as the
      // task ends stays for the loop below.
      auto waiting = dovek_async::first_ready({task.readiness(), rx.readiness()});
      bool ended = co_await std::move(waiting) == 0;
      std::optional<std::string> received;
      if (!ended) {
        received = rx.try_recv();
        // The channel closed: only the task is left to wait for.
        ended = !received;
      }
      if (received) {
        auto op_ = forward_progress_chunk(std::move(*received), counters, sender, call, effective.name);
        bool sent_ = co_await std::move(op_);
        forwarded = sent_ || forwarded;
        // What came meanwhile goes now: a tool that sends faster than one wake-up per chunk
        // would otherwise push the oldest out of the channel's bound unread.
        while (auto chunk = rx.try_recv()) {
          auto more_ = forward_progress_chunk(std::move(*chunk), counters, sender, call, effective.name);
          bool more_sent_ = co_await std::move(more_);
          forwarded = more_sent_ || forwarded;
        }
      }
      if (ended) {
        auto op = join_caught(task);
        outcome = take(co_await std::move(op));
      }
    }
    // Every pending chunk meets the caps: one refused does not stop a later one that fits.
    while (auto chunk = rx.try_recv()) {
      auto op_ = forward_progress_chunk(std::move(*chunk), counters, sender, call, effective.name);
      bool sent_ = co_await std::move(op_);
      forwarded = sent_ || forwarded;
    }
  }

  if (outcome->is_error && !forwarded && !outcome->content->empty()) {
    OwnedTurnEvent event_ = turn_events::ToolCallChunk{call.id, effective.name, progress_text(*outcome->content)};
    auto send_ = sender.send(std::move(event_));
    co_await std::move(send_);
  }
  tool_loop::log_tool_completion(call, !outcome->is_error, in.cancel.is_cancelled(),
                                 std::chrono::steady_clock::now() - started);
  {
    OwnedTurnEvent event_ = turn_events::ToolCallEnd{.call_id = call.id,
                                                     .name = effective.name,
                                                     .shell_command = outcome->shell_command,
                                                     .content = outcome->content,
                                                     .success = !outcome->is_error,
                                                     .ui_hidden_suffix_lines = outcome->ui_hidden_suffix_lines};
    auto send_ = sender.send(std::move(event_));
    co_await std::move(send_);
  }
  if (!outcome->is_error && outcome->event) {
    if (auto* u =
            std::get_if<dovek_execution_contracts::outcome::ToolOutcomeEvent::PlanUpdated>(&outcome->event->value)) {
      OwnedTurnEvent event_ = turn_events::PlanUpdate{call.id, u->update};
      auto send_ = sender.send(std::move(event_));
      co_await std::move(send_);
    } else if (auto* p = std::get_if<dovek_execution_contracts::outcome::ToolOutcomeEvent::PlanProposed>(
                   &outcome->event->value)) {
      OwnedTurnEvent event_ = turn_events::ProposedPlan{call.id, p->plan};
      auto send_ = sender.send(std::move(event_));
      co_await std::move(send_);
    }
  }
  co_return std::move(*outcome);
}

OwnedTurnEvent owned(tool_loop::ToolCallEvent event) {
  return std::visit([](auto&& e) -> OwnedTurnEvent { return std::move(e); }, std::move(event));
}

}  // namespace

// The call's task: lock, run, and a panic turned into an outcome. The last call to finish
// closes the live channel.
dovek_async::Async<CallResult> run_call_task(CallInputs in, std::shared_ptr<LiveChannel> live,
                                             std::shared_ptr<std::atomic<size_t>> active) {
  Sender sender{.live = live, .start_delivered = false, .local = {}};
  CallResult result;
  std::optional<std::string> panic;
  co_await in.lock->acquire(in.exclusive);
  try {
    auto run_ = execute_tool_call(in, sender);
    result.outcome = co_await std::move(run_);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown panic";
  }
  in.lock->release(in.exclusive);
  if (panic) {
    finish_span(in.span, CallOutcome::Panicked);
    auto synthesized = tool_loop::synthesize_panic_outcome(in.call, *in.dispatch, *panic);
    result.outcome = std::move(synthesized.outcome);
    // What a panicked call kept for later went down with it.
    sender.local.clear();
    for (auto& e : synthesized.events) {
      if (live && sender.start_delivered && std::holds_alternative<tool_loop::ToolCallStarted>(e)) continue;
      {
        OwnedTurnEvent event_ = owned(std::move(e));
        auto send_ = sender.send(std::move(event_));
        co_await std::move(send_);
      }
    }
  }
  result.events = std::move(sender.local);
  if (live && active->fetch_sub(1) == 1) {
    auto op = live->send(/*item=*/std::nullopt);
    co_await std::move(op);
  }
  co_return result;
}

}  // namespace dovek_core::session::tool_call_task
