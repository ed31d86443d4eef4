/*
 * Plays scripted tools to the code that runs a batch and records what that code did. The fixture's
 * run spawns run_tool_calls with the session, the scripts, a sink and the scripts' own cancel
 * token, then blocks until the outcomes are in. Along the way the batch asks the script about each
 * call by name, and the script notes approvals, dispatches and overlap under its mutex. Events
 * land in the sink, whose trace turns them into short strings that a test can compare in order.
 */
#include "dovek-core/session/tools/tool_calls_testing.h"

#include <algorithm>
#include <chrono>

#include "async/race.h"
#include "dovek-core/session/session_testing.h"

namespace dovek_core::session::tool_calls::test_support {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
using dovek_execution_contracts::cancel::CancelToken;
using namespace turn_events;
using namespace std::chrono_literals;

ScriptDispatch::ScriptDispatch() = default;
ScriptDispatch::~ScriptDispatch() = default;

// A name with no script gets the shared default, which is allowed, approved and not exclusive. It
// is static because a reference is returned and must outlive the call.
const Behaviour& ScriptDispatch::of(std::string_view name) const {
  static const Behaviour plain;
  auto it = tools.find(std::string(name));
  return it == tools.end() ? plain : it->second;
}
std::vector<dispatch::ToolDefinition> ScriptDispatch::definitions() const { return {}; }
bool ScriptDispatch::is_read_only(std::string_view) const { return false; }
bool ScriptDispatch::is_read_only_call(std::string_view, const Value&) const { return false; }
bool ScriptDispatch::allowed_in_mode_call(bool, std::string_view n, const Value&) const { return of(n).allowed; }
bool ScriptDispatch::requires_exclusive_call(std::string_view n, const Value&) const { return of(n).exclusive; }
dispatch::ToolSurface ScriptDispatch::tool_surface(std::string_view) const { return dispatch::kOrdinarySurface; }
dispatch::EffectiveCall ScriptDispatch::effective_call(std::string_view n, const Value& args) const {
  // Without a scripted alias the call keeps its own name; the arguments pass through unchanged
  // either way.
  return {of(n).effective.value_or(std::string(n)), args};
}
std::optional<std::string> ScriptDispatch::approval_denial_message(std::string_view n, const Value&) const {
  return of(n).denial;
}
Async<outcome::ApprovalDecision> ScriptDispatch::approve(std::string_view, std::string_view n, const Value&,
                                                         CancelToken) const {
  {
    std::lock_guard lock(mu);
    approved.emplace_back(n);
  }
  // The cancel fires before the decision is returned, so a test can have an approved call whose
  // batch is already cancelled.
  if (of(n).cancel_while_approving) cancel.cancel();
  co_return of(n).deny ? outcome::ApprovalDecision::Deny : outcome::ApprovalDecision::Approve;
}
Async<ToolOutcome> ScriptDispatch::dispatch(std::string_view, std::string_view n, Value args, CancelToken,
                                            ToolChunkTx progress) const {
  // The name is needed again after the suspension below, so the coroutine keeps its own copy
  // rather than rely on the view's buffer. Both lock scopes end before or start after a co_await,
  // so mu is not held while suspended.
  std::string name(n);
  {
    std::lock_guard lock(mu);
    dispatched.push_back(name);
    dispatched_args.push_back(args);
  }
  int now = ++running;
  const auto& b = of(name);
  ToolOutcome out = ToolOutcome::ok("ran " + name);
  if (b.run) {
    auto op = b.run(std::move(progress));
    out = co_await std::move(op);
  } else {
    // Long enough for calls allowed side by side to meet.
    co_await dovek_async::sleep_for(20ms);
  }
  {
    std::lock_guard lock(mu);
    auto& m = most_alongside[name];
    // Overlap is sampled at both ends, as either alone can miss it. Say A starts first (now 1) and
    // B joins (now 2): A ends with running at 2 and scores 1, while B ends with running at 1 and
    // scores 1 only through its start count.
    m = std::max({m, now - 1, running.load() - 1});
  }
  // Lowered after the sample, which subtracts one for this call itself.
  --running;
  co_return out;
}

Sink::Sink(bool live) : live_(live) {}
Sink::~Sink() = default;
void Sink::emit(TurnEvent e) {
  std::lock_guard lock(mu);
  events.push_back(std::move(e));
}
bool Sink::live_tool_events() const { return live_; }
std::vector<std::string> Sink::trace() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* s = std::get_if<ToolCallStart>(&e)) out.push_back("S:" + s->call_id + ":" + s->name);
    if (auto* c = std::get_if<ToolCallChunk>(&e)) out.push_back("C:" + c->call_id + ":" + c->text);
    // Content is dereferenced, so an end event must carry a text. A successful default call gives
    // "E:c1:read:ran read:ok" for id c1 and tool read.
    if (auto* d = std::get_if<ToolCallEnd>(&e))
      out.push_back("E:" + d->call_id + ":" + d->name + ":" + *d->content + ":" + (d->success ? "ok" : "err"));
    if (auto* p = std::get_if<PlanUpdate>(&e)) out.push_back("P:" + p->call_id);
    if (auto* q = std::get_if<ProposedPlan>(&e)) out.push_back("Q:" + q->call_id);
  }
  return out;
}

ToolCall call(std::string id, std::string name, Value args) {
  ToolCall c;
  c.id = std::move(id);
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

std::vector<std::string> texts(const std::vector<ToolOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) out.push_back(*o.content);
  return out;
}

Async<void> yield() { co_await dovek_async::sleep_for(0ms); }

ToolCalls::ToolCalls() : session(dovek_core::session::test_support::default_session()) {}
ToolCalls::~ToolCalls() = default;

std::vector<ToolOutcome> ToolCalls::run(const std::vector<ToolCall>& calls, Sink& sink, bool plan_mode) {
  BatchOptions batch{&runtime, 5ms};
  auto task = dovek_async::spawn(runtime.executor(),
                                 run_tool_calls(calls, session, tools, tools->cancel, sink, plan_mode, batch));
  // Blocks the test thread, which keeps the caller's calls and sink alive for as long as the batch
  // refers to them.
  return task.wait();
}

}  // namespace dovek_core::session::tool_calls::test_support
