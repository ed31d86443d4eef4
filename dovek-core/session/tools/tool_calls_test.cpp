/*
 * Checks the goal tools' separate path and the ways a call is refused before it runs. Goal calls
 * go to the session, so the tests read their effect there and expect no trace of them in the
 * dispatch. Refused calls must still give an outcome and a full set of events, while the
 * dispatch's records show whether approval was asked and that nothing ran.
 */
#include "dovek-core/session/tools/tool_calls.h"

#include <gtest/gtest.h>

#include <atomic>

#include "async/awaitable.h"
#include "async/task.h"

#include "dovek-core/session/tools/tool_calls_testing.h"
#include "testing/held_pool.h"

namespace dovek_core::session::tool_calls {
namespace {

using namespace test_support;
using namespace turn_events;

// The goal call is second in the list but its events come first; the outcomes keep list order, so
// out[0] is still read_file.
TEST_F(ToolCalls, GoalToolAnsweredFirstWithStartAndEndOnly) {
  Sink sink;
  auto out = run({call("r", "read_file"), call("g", "get_goal")}, sink);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].content, "ran read_file");
  auto trace = sink.trace();
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_EQ(trace[0], "S:g:get_goal");
  EXPECT_EQ(trace[1], "E:g:get_goal:" + *out[1].content + ":ok");
  EXPECT_EQ(trace[2], "S:r:read_file");
  // The goal call is missing here because the session answered it.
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
  // Plan mode stops update_goal but lets get_goal through. The last row sets both conditions and
  // expects the side conversation's message, which fixes the order of the two checks.
  for (const auto& c : std::vector<Case>{{false, true, "update_goal", plan_text},
                                         {false, true, "get_goal", ""},
                                         {true, false, "get_goal", "Goals are unavailable in side conversations"},
                                         {true, true, "get_goal", "Goals are unavailable in side conversations"}}) {
    SCOPED_TRACE(c.name + (c.side ? " side" : "") + (c.plan ? " plan" : ""));
    // Having a value is what marks a side conversation; the boundary 0 counts as set.
    session.side_boundary = c.side ? std::optional<size_t>(0) : std::nullopt;
    Sink sink;
    auto out = run({call("g", c.name)}, sink, c.plan);
    EXPECT_EQ(out[0].is_error, !c.expected.empty());
    if (!c.expected.empty()) {
      EXPECT_EQ(*out[0].content, c.expected);
    }
  }
}

// Raises the flag only once the batch has ended, so a test can watch for completion without
// blocking on the task.
[[nodiscard]] Async<std::vector<ToolOutcome>> run_and_mark(Async<std::vector<ToolOutcome>> op,
                                                           std::atomic<bool>* done) {
  auto out = co_await std::move(op);
  *done = true;
  co_return out;
}

// A goal tool's change, written to the transcript, runs on the blocking pool: while the pool is busy
// (a slow or hung file system under the sessions) the turn's loop goes on serving and the goal is
// unchanged; the call ends once the pool is free.
TEST_F(ToolCalls, AGoalToolRunsOnTheBlockingPool) {
  Sink sink;
  // The list and the options are named locals because the batch takes them by reference and uses
  // them after it suspends; temporaries would be gone by then.
  const std::vector<ToolCall> calls{
      call("g", "create_goal", Value(dovek_formats::json::Object{{"objective", "ship it"}}))};
  const BatchOptions batch{&runtime};
  std::atomic<bool> done{false};
  // Held before the batch is spawned; otherwise the goal's change could slip through before the
  // check.
  dovek_testing::HeldPool pool(runtime);
  auto running = dovek_async::spawn(
      runtime.executor(),
      run_and_mark(run_tool_calls(calls, session, tools, tools->cancel, sink, /*plan_mode=*/false, batch), &done));
  EXPECT_FALSE(dovek_testing::done_after_turns(runtime.loop(0), done));
  EXPECT_FALSE(session.goal);
  // Must come before the wait, since the call can't finish while the pool is held.
  pool.release();
  auto out = running.wait();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].is_error) << *out[0].content;
  ASSERT_TRUE(session.goal);
  EXPECT_EQ(session.goal->objective, "ship it");
}

TEST_F(ToolCalls, Refusals) {
  // Too long for a progress chunk: the chunk becomes a short note, while the outcome and the end
  // event keep all 2,000 characters.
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
    // A new dispatch for each row, so approvals recorded for an earlier row don't count in this
    // one.
    tools = std::make_shared<ScriptDispatch>();
    tools->tools["edit"] = c.behaviour;
    Sink sink;
    auto out = run({call("1", "edit")}, sink, c.plan);
    EXPECT_TRUE(out[0].is_error);
    EXPECT_EQ(*out[0].content, c.expected);
    EXPECT_EQ(sink.trace(),
              (std::vector<std::string>{"S:1:edit", "C:1:" + c.chunk, "E:1:edit:" + c.expected + ":err"}));
    // A refusal by mode comes before approval, so the user isn't asked about a call that can't
    // run. Denial and cancellation while approving come after the question.
    EXPECT_EQ(tools->approved.size(), c.approval_asked ? 1u : 0u);
    EXPECT_TRUE(tools->dispatched.empty());
  }
}

TEST_F(ToolCalls, AlreadyCancelledRefusesWithoutApproval) {
  // Cancelled before the batch starts, unlike the last row above, so the approval question is
  // never put.
  tools->cancel.cancel();
  Sink sink;
  auto out = run({call("1", "edit")}, sink);
  EXPECT_EQ(*out[0].content, "(cancelled by user)");
  EXPECT_TRUE(tools->approved.empty());
}

}  // namespace
}  // namespace dovek_core::session::tool_calls
