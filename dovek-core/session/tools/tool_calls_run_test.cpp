/*
 * Checks how a batch of ordinary calls runs: the order of outcomes and events, which tool name is
 * used where, the plan events and exclusive calls. The scripted dispatch records what it was
 * asked, and the sink turns events into short strings such as S for start, C for chunk and E for
 * end. The sinks are local, so each call's events come out as one block and whole traces can be
 * compared.
 */
#include "dovek-core/session/tools/tool_calls.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "dovek-core/session/tools/tool_calls_testing.h"

namespace dovek_core::session::tool_calls {
namespace {

namespace outcome = dovek_execution_contracts::outcome;
using namespace test_support;
using namespace turn_events;
using namespace std::chrono_literals;

TEST_F(ToolCalls, OutcomesInCallOrderEventsCallByCall) {
  tools->tools["slow"].run = [](ToolChunkTx) -> Async<ToolOutcome> {
    // Long enough for the second call to finish first; its events must still wait until the first
    // call is joined.
    co_await dovek_async::sleep_for(40ms);
    co_return ToolOutcome::ok("ran slow");
  };
  Sink sink;
  auto out = run({call("1", "slow"), call("2", "fast")}, sink);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"ran slow", "ran fast"}));
  EXPECT_EQ(sink.trace(),
            (std::vector<std::string>{"S:1:slow", "E:1:slow:ran slow:ok", "S:2:fast", "E:2:fast:ran fast:ok"}));
}

TEST_F(ToolCalls, ModelsCallReachesDispatchEventsNameTheEffectiveTool) {
  // The dispatch maps x to y. Approval and dispatch must see the name and arguments the model
  // sent, while the events show y.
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
    return [error, e](ToolChunkTx) -> Async<ToolOutcome> {
      auto o = error ? ToolOutcome::error("bad") : ToolOutcome::ok("fine");
      // The event is attached to the failed outcome as well, so the third call proves that an
      // error drops it: no P:3 follows its end.
      o.event = e;
      co_return o;
    };
  };
  tools->tools["update_plan"].run = with_event(false, Event{Event::PlanUpdated{}});
  tools->tools["propose_plan"].run = with_event(false, Event{Event::PlanProposed{{"do it"}}});
  tools->tools["broken"].run = with_event(true, Event{Event::PlanUpdated{}});
  Sink sink;
  // In the trace, P marks an updated plan and Q a proposed one, each right after its call's end.
  run({call("1", "update_plan"), call("2", "propose_plan"), call("3", "broken")}, sink);
  EXPECT_EQ(sink.trace(), (std::vector<std::string>{"S:1:update_plan", "E:1:update_plan:fine:ok", "P:1",
                                                    "S:2:propose_plan", "E:2:propose_plan:fine:ok", "Q:2", "S:3:broken",
                                                    "C:3:bad", "E:3:broken:bad:err"}));
}

// Ordinary calls stand on both sides of the exclusive one, so an overlap with either an earlier or
// a later call would raise the count. The outcomes show that all three still ran.
TEST_F(ToolCalls, ExclusiveCallRunsAlone) {
  tools->tools["solo"].exclusive = true;
  Sink sink;
  auto out = run({call("1", "a"), call("2", "solo"), call("3", "b")}, sink);
  EXPECT_EQ(texts(out), (std::vector<std::string>{"ran a", "ran solo", "ran b"}));
  EXPECT_EQ(tools->most_alongside["solo"], 0);
}

}  // namespace
}  // namespace dovek_core::session::tool_calls
