/*
 * Runs batches of calls through run_tool_calls against a scripted tool source and a recording
 * sink, then checks the outcomes, the events and which calls got as far as approval or dispatch. A
 * fixture test sets a Behaviour under a tool name, runs the batch and compares the sink's trace,
 * where each event is flattened to a short string. The source and the sink take a lock around
 * their records. The flag given to the sink picks live or local delivery of events, and the
 * progress tests depend on that choice.
 */
#include "dovek-core/session/tool_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "async/race.h"
#include "async/runtime.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "formats/json_value.h"

namespace dovek_core::session::tool_calls {
namespace {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::progress::ToolChunkTx;
using dovek_formats::json::Value;
using namespace turn_events;
using namespace std::chrono_literals;

// The defaults describe a tool that may run beside others, is allowed and approved, and succeeds
// with "ran <name>". A test sets only the fields that differ.
struct Behaviour {
  bool exclusive = false;
  bool allowed = true;
  bool deny = false;
  // Left unset, the denied call falls back to the text "(denied by user)".
  std::optional<std::string> denial;
  std::optional<std::string> effective;  // the name the call really runs as
  bool cancel_while_approving = false;
  std::function<Async<ToolOutcome>(ToolChunkTx)> run;
};

// A source of tools scripted per name; it records what reached approval and dispatch.
class ScriptDispatch : public dispatch::ToolDispatch {
 public:
  std::map<std::string, Behaviour> tools;
  // The fixture passes this same token to the batch, so cancelling it here cancels the calls under
  // test.
  CancelToken cancel;
  // Mutable, like the records below, because the interface's methods are const and still have to
  // write down what they saw.
  mutable std::mutex mu;
  mutable std::vector<std::string> approved, dispatched;
  mutable std::vector<Value> dispatched_args;
  mutable std::atomic<int> running{0};
  // Per tool name, the highest number of other calls found running when a call of that name
  // started or ended.
  mutable std::map<std::string, int> most_alongside;

  // Returns a reference that dispatch() keeps across a suspension, so `tools` must not lose or
  // replace an entry while a batch runs. Names without an entry share one default Behaviour.
  const Behaviour& of(std::string_view name) const {
    static const Behaviour plain;
    auto it = tools.find(std::string(name));
    return it == tools.end() ? plain : it->second;
  }
  std::vector<dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return false; }
  bool is_read_only_call(std::string_view, const Value&) const override { return false; }
  bool allowed_in_mode_call(bool, std::string_view n, const Value&) const override { return of(n).allowed; }
  bool requires_exclusive_call(std::string_view n, const Value&) const override { return of(n).exclusive; }
  dispatch::ToolSurface tool_surface(std::string_view) const override { return dispatch::kOrdinarySurface; }
  // Only the name can differ from what the model asked for; the arguments pass through as they
  // are.
  dispatch::EffectiveCall effective_call(std::string_view n, const Value& args) const override {
    return {of(n).effective.value_or(std::string(n)), args};
  }
  std::optional<std::string> approval_denial_message(std::string_view n, const Value&) const override {
    return of(n).denial;
  }
  Async<outcome::ApprovalDecision> approve(std::string_view, std::string_view n, const Value&,
                                           CancelToken) const override {
    {
      std::lock_guard lock(mu);
      approved.emplace_back(n);
    }
    // The decision below is still Approve, so a refusal after this can only come from the token
    // being checked again once approval returns.
    if (of(n).cancel_while_approving) cancel.cancel();
    co_return of(n).deny ? outcome::ApprovalDecision::Deny : outcome::ApprovalDecision::Approve;
  }
  Async<ToolOutcome> dispatch(std::string_view, std::string_view n, Value args, CancelToken,
                              ToolChunkTx progress) const override {
    // An owned copy, because the name is used again after the coroutine has suspended and should
    // not depend on the caller's view.
    std::string name(n);
    {
      std::lock_guard lock(mu);
      dispatched.push_back(name);
      dispatched_args.push_back(args);
    }
    // Counts this call too, hence the `- 1` further down. If a and b overlap, a starts with 1 and
    // b with 2, so b records one neighbour at its start, and a records one if b is still running
    // at its end.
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
      m = std::max({m, now - 1, running.load() - 1});
    }
    --running;
    co_return out;
  }
};

class Sink : public TurnSink {
 public:
  explicit Sink(bool live = false) : live_(live) {}
  void emit(TurnEvent e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  bool live_tool_events() const override { return live_; }
  // "S:id:name", "C:id:text", "E:id:name:content:ok", "P:id", "Q:id".
  std::vector<std::string> trace() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // An event holds one alternative, so at most one of these tests matches. Kinds not listed here
    // leave nothing in the trace.
    for (const auto& e : events) {
      if (auto* s = std::get_if<ToolCallStart>(&e)) out.push_back("S:" + s->call_id + ":" + s->name);
      if (auto* c = std::get_if<ToolCallChunk>(&e)) out.push_back("C:" + c->call_id + ":" + c->text);
      if (auto* d = std::get_if<ToolCallEnd>(&e))
        out.push_back("E:" + d->call_id + ":" + d->name + ":" + *d->content + ":" + (d->success ? "ok" : "err"));
      // The plan events show only their call id; a test that cares about the plan itself has to
      // look in `events`.
      if (auto* p = std::get_if<PlanUpdate>(&e)) out.push_back("P:" + p->call_id);
      if (auto* q = std::get_if<ProposedPlan>(&e)) out.push_back("Q:" + q->call_id);
    }
    return out;
  }
  std::mutex mu;
  std::vector<TurnEvent> events;

 private:
  bool live_;
};

// Without arguments the call carries an empty JSON object, as a call to a tool without parameters
// would.
ToolCall call(std::string id, std::string name, Value args = Value(dovek_formats::json::Object{})) {
  ToolCall c;
  c.id = std::move(id);
  c.function.name = std::move(name);
  c.function.arguments = std::move(args);
  return c;
}

class ToolCalls : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last, after the session and the tools that were used on
  // it.
  dovek_async::Runtime runtime{1, 1};
  ChatSession session = ChatSession::create(dovek_config::Config::default_config(), "token").value();
  // Held by pointer so that a test can swap in a fresh source between runs.
  std::shared_ptr<ScriptDispatch> tools = std::make_shared<ScriptDispatch>();

  // Returns once the whole batch is done, so tests may read the sink and the records afterwards.
  std::vector<ToolOutcome> run(const std::vector<ToolCall>& calls, Sink& sink, bool plan_mode = false) {
    return run_tool_calls(calls, session, tools, tools->cancel, sink, plan_mode, {&runtime, 5ms});
  }
};

std::vector<std::string> texts(const std::vector<ToolOutcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) out.push_back(*o.content);
  return out;
}

TEST_F(ToolCalls, OutcomesInCallOrderEventsCallByCall) {
  tools->tools["slow"].run = [](ToolChunkTx) -> Async<ToolOutcome> {
    // The other call sleeps 20 ms by default, so it ends first when both run side by side. Its
    // events must still wait until those of call 1 are out.
    co_await dovek_async::sleep_for(40ms);
    co_return ToolOutcome::ok("ran slow");
  };
  Sink sink;
  auto out = run({call("1", "slow"), call("2", "fast")}, sink);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"ran slow", "ran fast"}));
  EXPECT_EQ(sink.trace(),
            (std::vector<std::string>{"S:1:slow", "E:1:slow:ran slow:ok", "S:2:fast", "E:2:fast:ran fast:ok"}));
}

TEST_F(ToolCalls, GoalToolAnsweredFirstWithStartAndEndOnly) {
  Sink sink;
  // The goal call stands second on purpose: its events come first, yet its outcome stays at index
  // 1.
  auto out = run({call("r", "read_file"), call("g", "get_goal")}, sink);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].content, "ran read_file");
  auto trace = sink.trace();
  // A start and an end for each of the two calls; a successful call without progress adds no
  // chunk.
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[0], "S:g:get_goal");
  EXPECT_EQ(trace[1], "E:g:get_goal:" + *out[1].content + ":ok");
  EXPECT_EQ(trace[2], "S:r:read_file");
  // The goal call is answered without the tool source ever seeing it.
  EXPECT_EQ(tools->dispatched, std::vector<std::string>{"read_file"});
}

TEST_F(ToolCalls, GoalToolRefusals) {
  struct Case {
    bool side, plan;
    std::string name, expected;  // empty: the goal tool ran
  };
  std::string plan_text =
      "(plan mode: `update_goal` cannot run while Plan mode is active; suggest the change in plain text or exit plan "
      "mode with /plan)";
  // The last case sets both flags and expects the side conversation text, which fixes that check
  // as the one that wins over plan mode.
  for (const auto& c : std::vector<Case>{{false, true, "update_goal", plan_text},
                                         {false, true, "get_goal", ""},
                                         {true, false, "get_goal", "Goals are unavailable in side conversations"},
                                         {true, true, "get_goal", "Goals are unavailable in side conversations"}}) {
    SCOPED_TRACE(c.name + (c.side ? " side" : "") + (c.plan ? " plan" : ""));
    // The session is shared by all cases, so the boundary must be cleared as well as set. Zero
    // still counts as a boundary, since the optional then holds a value.
    session.side_boundary = c.side ? std::optional<size_t>(0) : std::nullopt;
    Sink sink;
    auto out = run({call("g", c.name)}, sink, c.plan);
    EXPECT_EQ(out[0].is_error, !c.expected.empty());
    if (!c.expected.empty()) EXPECT_EQ(*out[0].content, c.expected);
  }
}

TEST_F(ToolCalls, Refusals) {
  // Long enough that the progress chunk is replaced by a short notice, while the outcome and the
  // end event keep all 2,000 characters.
  std::string long_denial(2000, 'd');
  std::string plan_text =
      "(plan mode: `edit` cannot run while Plan mode is active; suggest the change in plain text or exit plan mode "
      "with /plan)";
  struct Case {
    std::string label;
    Behaviour behaviour;
    bool plan;
    std::string expected, chunk;
    bool approval_asked;
  };
  std::vector<Case> cases{
      {"plan mode", {.allowed = false}, true, plan_text, plan_text, false},
      {"default mode",
       {.allowed = false},
       false,
       "edit is unavailable in Default mode",
       "edit is unavailable in Default mode",
       false},
      {"denied", {.deny = true}, false, "(denied by user)", "(denied by user)", true},
      {"denied long",
       {.deny = true, .denial = long_denial},
       false,
       long_denial,
       "(tool progress truncated; see final result)",
       true},
      {"cancelled while approving",
       {.cancel_while_approving = true},
       false,
       "(cancelled by user)",
       "(cancelled by user)",
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh source per case: the approval records add up over runs, and a token cancelled in one
    // case would refuse the next one before approval.
    tools = std::make_shared<ScriptDispatch>();
    tools->tools["edit"] = c.behaviour;
    Sink sink;
    auto out = run({call("1", "edit")}, sink, c.plan);
    EXPECT_TRUE(out[0].is_error);
    EXPECT_EQ(*out[0].content, c.expected);
    // A refused call still sends a start, so whoever follows the events sees a complete call:
    // start, the reason as a chunk, then a failed end.
    EXPECT_EQ(sink.trace(),
              (std::vector<std::string>{"S:1:edit", "C:1:" + c.chunk, "E:1:edit:" + c.expected + ":err"}));
    // The mode check comes before approval, so the user is not asked about a call that could not
    // run anyway.
    EXPECT_EQ(tools->approved.size(), c.approval_asked ? 1u : 0u);
    EXPECT_TRUE(tools->dispatched.empty());
  }
}

TEST_F(ToolCalls, AlreadyCancelledRefusesWithoutApproval) {
  // Cancelled before the batch starts, unlike the case above where the token fires during
  // approval; here approve() must not be reached.
  tools->cancel.cancel();
  Sink sink;
  auto out = run({call("1", "edit")}, sink);
  EXPECT_EQ(*out[0].content, "(cancelled by user)");
  EXPECT_TRUE(tools->approved.empty());
}

TEST_F(ToolCalls, ModelsCallReachesDispatchEventsNameTheEffectiveTool) {
  // Approval and dispatch keep the name "x" that the model used; only the events say "y".
  tools->tools["x"].effective = "y";
  tools->tools["x"].run = [](ToolChunkTx tx) -> Async<ToolOutcome> {
    tx.send("p");
    co_return ToolOutcome::ok("done");
  };
  Sink sink;
  Value args(dovek_formats::json::Object{{"a", "1"}});
  run({call("1", "x", args)}, sink);
  EXPECT_EQ(tools->approved, std::vector<std::string>{"x"});
  EXPECT_EQ(tools->dispatched, std::vector<std::string>{"x"});
  EXPECT_EQ(tools->dispatched_args[0], args);
  EXPECT_EQ(sink.trace(), (std::vector<std::string>{"S:1:y", "C:1:p", "E:1:y:done:ok"}));
}

TEST_F(ToolCalls, PlanEventsFollowTheEndOfASuccessfulCall) {
  using Event = outcome::ToolOutcomeEvent;
  auto with_event = [](bool error, Event e) {
    // The captures live in the closure, not in the coroutine frame. They stay valid because the
    // closure is stored in `tools`, which outlives the run.
    return [error, e](ToolChunkTx) -> Async<ToolOutcome> {
      auto o = error ? ToolOutcome::error("bad") : ToolOutcome::ok("fine");
      o.event = e;
      co_return o;
    };
  };
  tools->tools["update_plan"].run = with_event(false, Event{Event::PlanUpdated{}});
  tools->tools["propose_plan"].run = with_event(false, Event{Event::PlanProposed{{"do it"}}});
  // A failed call's plan event is dropped. As the call sent no progress, its error text appears as
  // a chunk instead.
  tools->tools["broken"].run = with_event(true, Event{Event::PlanUpdated{}});
  Sink sink;
  run({call("1", "update_plan"), call("2", "propose_plan"), call("3", "broken")}, sink);
  EXPECT_EQ(sink.trace(), (std::vector<std::string>{"S:1:update_plan", "E:1:update_plan:fine:ok", "P:1",
                                                    "S:2:propose_plan", "E:2:propose_plan:fine:ok", "Q:2", "S:3:broken",
                                                    "C:3:bad", "E:3:broken:bad:err"}));
}

TEST_F(ToolCalls, ExclusiveCallRunsAlone) {
  tools->tools["solo"].exclusive = true;
  Sink sink;
  // The exclusive call sits between two ordinary ones: it has to wait for "a" to finish, and "b"
  // queues behind it instead of joining "a".
  auto out = run({call("1", "a"), call("2", "solo"), call("3", "b")}, sink);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"ran a", "ran solo", "ran b"}));
  EXPECT_EQ(tools->most_alongside["solo"], 0);
}

TEST_F(ToolCalls, PanicBecomesTheCallsOutcome) {
  tools->tools["bad"].run = [](ToolChunkTx) -> Async<ToolOutcome> {
    throw std::runtime_error("boom");
    // The co_return makes this lambda a coroutine, so the exception is raised when the call is
    // awaited and not when the lambda is called.
    co_return ToolOutcome::ok("");
  };
  // The start must appear once in both modes, by different ways: live, it is already delivered and
  // the synthesized one is skipped; local, the kept events are discarded and the synthesized start
  // replaces them.
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "local");
    Sink sink(live);
    auto out = run({call("1", "a"), call("2", "bad"), call("3", "b")}, sink);
    EXPECT_EQ(texts(out), (std::vector<std::string>{"ran a", "(tool panicked: boom)", "ran b"}));
    auto trace = sink.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "S:2:bad"), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "C:2:(tool panicked: boom)"), 1);
  }
}

// Even a zero sleep suspends the tool, which gives the forwarding task a turn to read the chunk
// just sent.
Async<void> yield() { co_await dovek_async::sleep_for(0ms); }

TEST_F(ToolCalls, LocalProgressCaps) {
  tools->tools["chatty"].run = [](ToolChunkTx tx) -> Async<ToolOutcome> {
    // Only the chunk count can stop this one: the first 256 numbers, "0" to "255", add up to 10 +
    // 180 + 468 = 658 bytes.
    for (int i = 0; i < 300; ++i) {
      tx.send(std::to_string(i));
      co_await yield();
    }
    co_return ToolOutcome::ok("");
  };
  // 65,000 bytes forwarded; then, pending at completion, 1,000 bytes (over) and 100 (fits).
  tools->tools["bulky"].run = [](ToolChunkTx tx) -> Async<ToolOutcome> {
    for (int i = 0; i < 65; ++i) {
      tx.send(std::string(1000, 'x'));
      co_await yield();
    }
    // No suspension from here on, so both chunks are still unread when the tool ends. 65,000 +
    // 1,000 is refused and 65,000 + 100 accepted, which places the byte cap from 65,100 up to
    // 65,999.
    tx.send(std::string(1000, 'y'));
    tx.send(std::string(100, 'z'));
    co_return ToolOutcome::ok("");
  };
  Sink sink;
  run({call("1", "chatty"), call("2", "bulky")}, sink);
  // Split by call because the caps are counted per call: the first one using up its 256 chunks
  // takes nothing from the second.
  std::vector<std::string> chatty, bulky;
  for (const auto& e : sink.events)
    if (auto* c = std::get_if<ToolCallChunk>(&e)) (c->call_id == "1" ? chatty : bulky).push_back(c->text);
  ASSERT_EQ(chatty.size(), 256u);
  EXPECT_EQ(chatty.back(), "255");
  ASSERT_EQ(bulky.size(), 66u);
  EXPECT_EQ(bulky.back(), std::string(100, 'z'));
}

TEST_F(ToolCalls, LiveProgressKeepsTheNewest64) {
  tools->tools["burst"].run = [](ToolChunkTx tx) -> Async<ToolOutcome> {
    // The loop never suspends, so nothing is read until all 100 chunks are sent and the oldest
    // have been pushed out. The newest 64 are 37 to 100, as 100 - 64 + 1 = 37.
    for (int i = 1; i <= 100; ++i) tx.send(std::to_string(i));
    co_return ToolOutcome::ok("");
  };
  Sink sink(true);
  run({call("1", "burst")}, sink);
  std::string expected;
  // The surviving chunks arrive as a single event, joined by newlines, with none before the first.
  for (int i = 37; i <= 100; ++i) expected += (i == 37 ? "" : "\n") + std::to_string(i);
  EXPECT_EQ(sink.trace(), (std::vector<std::string>{"S:1:burst", "C:1:" + expected, "E:1:burst::ok"}));
}

TEST_F(ToolCalls, FailureWithoutProgress) {
  struct Case {
    std::string content;
    std::vector<std::string> trace;
  };
  // An empty error has nothing to show and gets no chunk; "oops" is repeated as one, since no
  // progress came before it.
  for (const auto& c :
       std::vector<Case>{{"", {"S:1:f", "E:1:f::err"}}, {"oops", {"S:1:f", "C:1:oops", "E:1:f:oops:err"}}}) {
    tools->tools["f"].run = [c](ToolChunkTx) -> Async<ToolOutcome> { co_return ToolOutcome::error(c.content); };
    Sink sink;
    run({call("1", "f")}, sink);
    EXPECT_EQ(sink.trace(), c.trace);
  }
}

TEST(MaxImageBytes, ByProvider) {
  // The limits are 5, 20 and 25 MiB; 5 * 1,048,576 = 5,242,880.
  EXPECT_EQ(max_image_bytes("claude-sonnet"), 5'242'880u);
  EXPECT_EQ(max_image_bytes("gpt-5"), 20'971'520u);
  EXPECT_EQ(max_image_bytes("local-llama"), 26'214'400u);
}

}  // namespace
}  // namespace dovek_core::session::tool_calls
