/*
 * Interrupts whole turns at chosen points and checks what each leaves behind. A case scripts the
 * gateway's replies and names the event at which the sink cancels the fixture's token; after the
 * turn, the test compares the transcript's records, the requests sent, the history's length and a
 * session resumed from the transcript. The gateway, sink and token are shared by all cases, so the
 * loop resets them or measures from a starting count.
 */
#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/turns/turn_testing.h"

namespace dovek_core::session::turn {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;
using dovek_testing::GatewayReply;
using namespace test_support;
using namespace turn_events;

// Four question and answer pairs, each message just over 3,000 characters. These eight messages
// are what the case cancelled at CompactionStarted expects to find unchanged, with the input "go"
// withdrawn.
std::vector<msg::Message> earlier_exchanges() {
  std::vector<msg::Message> h;
  for (int i = 0; i < 4; ++i) {
    h.push_back(msg::Message::user_text("question " + std::to_string(i) + " " + std::string(3000, 'q')));
    h.push_back(msg::Message::assistant_text("answer " + std::string(3000, 'a')));
  }
  return h;
}

// The transcript's records by kind, an interrupted reply marked as such.
std::vector<std::string> record_names(const ChatSession& s) {
  std::vector<std::string> out;
  for (const auto& line : session::test_support::records(s)) {
    auto kind = line.kind();
    // Skipped so that the expected lists stay the same whether or not a reply reported usage.
    if (kind == fmt::ItemKind::Meta || kind == fmt::ItemKind::Usage) continue;
    std::string name(fmt::kItemKindNames[static_cast<size_t>(kind)]);
    if (const auto* a = line.get_if<fmt::ItemKind::Assistant>(); a && a->stopped_early) name += " (interrupted)";
    out.push_back(std::move(name));
  }
  return out;
}

template <class Event>
std::function<bool(const TurnEvent&)> cancel_on_event() {
  return [](const TurnEvent& e) { return std::holds_alternative<Event>(e); };
}

// An interrupt at each point where a turn waits ends it with success and keeps what the turn had
// committed: a tool round's results, a compaction, the text that arrived; an input that nothing
// followed is withdrawn. The saved session resumes to the same history.
TEST_F(TurnTest, AnInterruptAtEachWaitKeepsWhatTheTurnCommitted) {
  const GatewayReply calls = GatewayReply::sse({tool_call(0, "c1", "first"), kStop});
  const GatewayReply summary = GatewayReply::sse({text("the summary"), kStop});
  // Cancelling at its first text or only at its usage report, after both texts and the finish,
  // gives the same mark: the reply is recorded as interrupted.
  const GatewayReply answer_xy = GatewayReply::sse({text("x"), text("y"), kStop, kUsage});
  struct Case {
    std::string name;
    std::function<bool(const TurnEvent&)> cancel_on;
    std::vector<GatewayReply> replies;
    bool compacts;  // the request reaches the automatic compaction threshold
    std::vector<std::string> records;
    size_t requests;
    size_t history;  // messages in the history after the turn
  };
  // Each case queues exactly as many replies as it expects requests, so none is left over to
  // answer the next case. The first case's predicate never matches: the sink does not cancel that
  // turn.
  const std::vector<Case> cases = {
      {"during a tool call",
       [](const TurnEvent&) { return false; },
       {GatewayReply::sse({tool_call(0, "c1", "interrupted"), kStop})},
       false,
       {"user", "assistant", "tool_result"},
       1,
       3},
      {"as a tool round ends",
       cancel_on_event<ToolCallEnd>(),
       {calls},
       false,
       {"user", "assistant", "tool_result"},
       1,
       3},
      {"during the answer after a tool round",
       cancel_on_event<AssistantText>(),
       {calls, answer_xy},
       false,
       {"user", "assistant", "tool_result", "assistant (interrupted)"},
       2,
       4},
      {"before the first request is sent", cancel_on_event<UsageSnapshot>(), {}, false, {}, 0, 0},
      {"during the last event of the answer",
       cancel_on_event<Usage>(),
       {answer_xy},
       false,
       {"user", "assistant (interrupted)"},
       1,
       2},
      {"during a compaction", cancel_on_event<CompactionStarted>(), {}, true, {}, 0, 8},
      {"once a compaction is committed",
       cancel_on_event<CompactionFinished>(),
       {summary},
       true,
       {"user", "compaction", "assistant (interrupted)"},
       1,
       2},
  };
  for (const auto& c : cases) {
    // The previous case may have left its token cancelled, and a turn that starts cancelled
    // appends nothing.
    cancel = dovek_execution_contracts::cancel::CancelToken();
    sink.events.clear();
    const size_t before = gateway.requests_to("/v1/chat/completions").size();
    for (const auto& r : c.replies) gateway.push_chat(r);
    ChatSession s = session();
    if (c.compacts) {
      s.history = earlier_exchanges();
      auto request = s.build_request_with_history({}, false, s.history);
      // Sizes the window so that the earlier exchanges alone fill 85 percent of it: an estimate of
      // 17,000 tokens gives a window of 20,000. Integer division rounds the window down, so the
      // share never falls below 85 percent.
      s.model_context_windows[capacity::capacity_key(s)] = context_budget::estimate_request(request).value() * 100 / 85;
    }
    sink.on_event = [&](const TurnEvent& e) {
      if (c.cancel_on(e)) cancel.cancel();
    };
    auto r = turn(s, "go");
    // The handler refers to this pass's case, so it is removed before that goes out of scope.
    sink.on_event = nullptr;
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(record_names(s), c.records) << c.name;
    EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size() - before, c.requests) << c.name;
    EXPECT_EQ(s.history.size(), c.history) << c.name;
    // A compaction cancelled at its start must leave neither a record nor a finished event, so the
    // two counts have to agree.
    const auto compactions = static_cast<size_t>(std::ranges::count(c.records, "compaction"));
    EXPECT_EQ(sink.all<CompactionFinished>().size(), compactions) << c.name;
    // The earlier exchanges of a compacting case are in memory only, until a compaction records
    // what stands for them.
    if (c.compacts && compactions == 0) continue;
    auto resumed = session::test_support::resume_from_transcript(config, s);
    ASSERT_TRUE(resumed) << c.name;
    EXPECT_EQ(resumed->history, s.history) << c.name;
  }
}

}  // namespace
}  // namespace dovek_core::session::turn
