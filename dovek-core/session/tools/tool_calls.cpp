/*
 * Splits a round of tool calls in two: goal calls are answered one by one in the caller's
 * coroutine, then the others are spawned together on the runtime's executor. Both paths fill one
 * slot per call, so outcomes return in call order whichever finished first. With a live sink,
 * events pass through a shared channel while the calls run; without one, each result carries its
 * own events, emitted as the tasks are joined. The batch borrows the call list, session and sink
 * across suspensions, so they must outlive it.
 */
#include "dovek-core/session/tools/tool_calls.h"

#include <atomic>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-core/providers.h"
#include "dovek-core/session/blocking.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/tools/tool_call_task.h"
#include "dovek-core/session/tools/tool_event_channel.h"
#include "dovek-core/session/tools/tool_loop/image_policy.h"
#include "dovek-telemetry/context.h"
#include "log/log.h"

namespace dovek_core::session::tool_calls {

namespace {

using namespace dovek_async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::dispatch::ToolDispatch;
using CallSpan = dovek_telemetry::tool::ToolCall;
using tool_call_task::CallInputs;
using tool_call_task::CallResult;
using tool_call_task::plan_mode_refusal;
using tool_call_task::run_call_task;
using LiveChannel = ToolEventChannel;

constexpr std::string_view kTarget = "dovek_core::session::tool_loop";

// Exact names only. A name listed here never reaches the dispatch, so neither its approval nor its
// mode check applies; run_tool_calls makes its own checks instead.
bool is_goal_tool(std::string_view name) {
  return name == "create_goal" || name == "update_goal" || name == "get_goal";
}

// The call's span, a child of the turn that `carried` names; none outside a turn.
std::optional<CallSpan> start_span(const dovek_telemetry::context::Slots& carried, const ToolDispatch& d,
                                   const ToolCall& call) {
  using dovek_telemetry::tool::Dispatch;
  using dovek_telemetry::tool::Surface;
  const auto& name = call.function.name;
  const auto& args = call.function.arguments;
  Surface surface = Surface::Generic;
  // A surface number with no case here leaves the span Generic, so an unfamiliar one is still
  // recorded.
  switch (d.tool_surface_call(name, args)) {
    case 1:
      surface = Surface::Browser;
      break;
    case dovek_execution_contracts::dispatch::kComputerSurface:
      surface = Surface::Computer;
      break;
    default:
      break;
  }
  Dispatch kind = Dispatch::Native;
  switch (d.dispatch_kind(name, args)) {
    case dovek_execution_contracts::dispatch::DispatchKind::Mcp:
      kind = Dispatch::Mcp;
      break;
    case dovek_execution_contracts::dispatch::DispatchKind::Unresolved:
      kind = Dispatch::Unresolved;
      break;
    case dovek_execution_contracts::dispatch::DispatchKind::Native:
      break;
  }
  // The parent comes from the context that is current when the span starts. This coroutine runs
  // apart from the turn, so the turn's slots are put in place first and last until the return.
  dovek_telemetry::context::Scope in_turn(carried);
  return CallSpan::start(surface, kind);
}

// `position` is the index in the full call list, not in the queue: for read_file, get_goal, edit
// the queue holds positions 0 and 2. `call` points into the caller's vector.
struct Queued {
  size_t position;
  const ToolCall* call;
};

// Starts every queued call before reading any event, then drains the live channel, then joins.
// Each outcome is paired with its original position so the caller can put it back.
Async<std::vector<std::pair<size_t, ToolOutcome>>> run_queued(std::vector<Queued> queued,
                                                              std::shared_ptr<const ToolDispatch> dispatch,
                                                              CancelToken cancel, turn_events::TurnSink& sink,
                                                              bool plan_mode, tool_loop::ToolImagePolicy policy,
                                                              std::chrono::milliseconds flush_period,
                                                              dovek_telemetry::context::Slots carried) {
  auto ex = co_await dovek_async::current_executor();
  // One lock for the whole batch; an exclusive call can only hold off its siblings if they all
  // share it.
  auto lock = tool_call_task::make_batch_lock();
  std::shared_ptr<LiveChannel> live;
  if (sink.live_tool_events()) live = std::make_shared<LiveChannel>(ex, kLiveBatchChunks);
  // The batch holds one share of the channel until every task has started.
  auto active = std::make_shared<std::atomic<size_t>>(queued.size() + 1);

  std::vector<TaskHandle<CallResult>> tasks;
  tasks.reserve(queued.size());
  for (const auto& q : queued) {
    const auto& call = *q.call;
    dovek_log::emit(dovek_log::Level::Info, kTarget, "tool queued",
                    {{"call_id", call.id}, {"tool", call.function.name}});
    // The call is copied, so the task doesn't depend on the caller's vector. Permission and
    // exclusivity are settled here, before the task starts, and the span opens here too, so it
    // covers any wait for the lock.
    CallInputs in{.call = call,
                  .dispatch = dispatch,
                  .cancel = cancel,
                  .plan_mode = plan_mode,
                  .allowed = dispatch->allowed_in_mode_call(plan_mode, call.function.name, call.function.arguments),
                  .exclusive = dispatch->requires_exclusive_call(call.function.name, call.function.arguments),
                  .policy = policy,
                  .lock = lock,
                  .flush_period = flush_period,
                  .span = start_span(carried, *dispatch, call)};
    tasks.push_back(dovek_async::spawn(ex, run_call_task(std::move(in), live, active)));
  }
  if (live) {
    // fetch_sub returns the count before the subtraction. With two calls it starts at 3; if both
    // have finished it is 1 here, so no call was the last to leave and none closed the channel.
    // Awaiting receive() would then hang, hence the non-waiting drain. A higher count means a
    // running call will still close it.
    if (active->fetch_sub(1) == 1) {
      // Every call is done already: what they sent is waiting.
      LiveChannel::Item e;
      while (live->try_receive(e)) {
        if (e) sink.emit(turn_events::to_turn_event(std::move(*e)));
      }
    } else {
      while (true) {
        auto op = live->receive();
        auto e = co_await std::move(op);
        // An empty item here means the last call has closed the channel and nothing more will
        // come.
        if (!e) break;
        sink.emit(turn_events::to_turn_event(std::move(*e)));
      }
    }
  }
  std::vector<std::pair<size_t, ToolOutcome>> outcomes;
  outcomes.reserve(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    // Joined in queue order, so without a live channel a slow first call holds back the events of
    // later ones, and each call's events stay together.
    auto result = co_await tasks[i].join();
    for (auto& e : result.events) sink.emit(turn_events::to_turn_event(std::move(e)));
    outcomes.emplace_back(queued[i].position, std::move(result.outcome));
  }
  co_return outcomes;
}

}  // namespace

// The limits are 25 MiB for a model with no known provider, 5 MiB for Anthropic and 20 MiB for the
// other known providers.
uint64_t max_image_bytes(std::string_view model) {
  auto vendor = providers::provider_for_model(model);
  if (!vendor) return 26'214'400;
  if (*vendor == providers::ModelVendor::Anthropic) return 5'242'880;
  return 20'971'520;
}

// `options.runtime` must be set unless `calls` is empty: goal calls need its blocking pool and the
// others its executor. An empty list gives an empty result and no events.
Async<std::vector<ToolOutcome>> run_tool_calls(const std::vector<ToolCall>& calls, ChatSession& session,
                                               std::shared_ptr<const ToolDispatch> dispatch, const CancelToken& cancel,
                                               turn_events::TurnSink& sink, bool plan_mode,
                                               const BatchOptions& options) {
  // Indexed like `calls`; a slot stays empty until its call has an outcome.
  std::vector<std::optional<ToolOutcome>> slots(calls.size());
  std::vector<Queued> queued;
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    const auto& name = call.function.name;
    if (!is_goal_tool(name)) {
      queued.push_back({i, &call});
      continue;
    }
    sink.emit(turn_events::ToolCallStart{call.id, name, call.function.arguments,
                                         dovek_execution_contracts::dispatch::kOrdinarySurface});
    std::optional<ToolOutcome> outcome;
    // Checked before plan mode, so in a side conversation even get_goal is refused, and with this
    // message when both apply.
    if (session.side_boundary) {
      outcome = ToolOutcome::error("Goals are unavailable in side conversations");
    } else if (plan_mode && name != "get_goal") {
      outcome = ToolOutcome::error(plan_mode_refusal(name));
    } else {
      // A goal's change is written to the transcript: on the blocking pool, as the turn's other writes.
      auto running = blocking::run_in_turn(*options.runtime, [&session, &call] {
        return session.run_goal_tool(call.function.name, call.function.arguments);
      });
      // Awaited before the next call is looked at, which keeps the captured references valid and
      // lets a get_goal after a create_goal in the same batch see the new goal.
      outcome.emplace(co_await std::move(running));
    }
    // Refusals pass through here too, so every goal call that got a start event gets an end. The
    // fields are copied, which is why this comes before the outcome is moved into its slot.
    sink.emit(turn_events::ToolCallEnd{.call_id = call.id,
                                       .name = name,
                                       .shell_command = outcome->shell_command,
                                       .content = outcome->content,
                                       .success = !outcome->is_error,
                                       .ui_hidden_suffix_lines = outcome->ui_hidden_suffix_lines});
    slots[i] = std::move(outcome);
  }
  if (!queued.empty()) {
    tool_loop::ToolImagePolicy policy{std::make_shared<const std::string>(session.model),
                                      max_image_bytes(session.model)};
    // The calls run on the runtime, so that what they start outlives the turn's thread; their spans
    // are children of the turn that runs here.
    auto task =
        dovek_async::spawn(options.runtime->executor(),
                           run_queued(std::move(queued), std::move(dispatch), cancel, sink, plan_mode,
                                      std::move(policy), options.flush_period, dovek_telemetry::context::current()));
    auto joined = task.join();
    auto done = co_await std::move(joined);
    for (auto& [position, outcome] : done) slots[position] = std::move(outcome);
  }
  std::vector<ToolOutcome> out;
  out.reserve(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    // Keeps the result as long as `calls` even if a slot was never filled, so the model gets an
    // answer to each call.
    out.push_back(
        slots[i] ? std::move(*slots[i])
                 : ToolOutcome::error("(internal: tool `" + calls[i].function.name + "` did not yield an outcome)"));
  }
  co_return out;
}

}  // namespace dovek_core::session::tool_calls
