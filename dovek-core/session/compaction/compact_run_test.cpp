/*
 * Runs compact_history against a scripted gateway and checks the outcome from several sides: the
 * returned result, the session's history and counters, the events in the sink, and the requests or
 * transcript records made. A test queues the gateway's replies before the run. The fixture's sink
 * and gateway outlive a single run, so tests that loop over cases clear the events or count
 * requests from a starting value.
 */
#include "dovek-core/session/compaction/compact_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/turns/turn_testing.h"

namespace dovek_core::session::compact {
namespace {

namespace msg = mirel_core::completion::message;
using dovek_session_store::compaction::CompactionTrigger;
using dovek_testing::GatewayReply;
using namespace turn::test_support;
using namespace turn_events;

// Gives 2 * count messages, user and assistant in turn. turns(4, 3000) is 8 messages with some
// 24,000 characters, about 6000 tokens at four characters each. The number in a question lets a
// test see which turns a request still holds.
std::vector<msg::Message> turns(int count, size_t size) {
  std::vector<msg::Message> h;
  for (int i = 0; i < count; ++i) {
    h.push_back(msg::Message::user_text("question " + std::to_string(i) + " " + std::string(size, 'q')));
    h.push_back(msg::Message::assistant_text("answer " + std::string(size, 'a')));
  }
  return h;
}

class CompactRunTest : public TurnTest {
 protected:
  // The context refers to the tool list and the sink, so the list is a local that lives until the
  // run returns.
  [[nodiscard]] std::expected<CompactionResult, DovekError> compact(ChatSession& s, CompactionTrigger trigger) {
    const std::vector<mirel_core::completion::request::ToolDefinition> tools;
    CompactionContext context{.tools = tools, .plan_mode = false, .cancel = cancel, .sink = sink, .options = options};
    return compact_history(s, context, trigger);
  }
  size_t requests() { return gateway.requests_to("/v1/chat/completions").size(); }
  // The compaction records of the transcript; none while nothing was written.
  static size_t compactions_written(const ChatSession& s) {
    if (!std::filesystem::exists(s.writer->path())) return 0;
    return std::ranges::count(kinds(s), std::string("compaction"));
  }
};

TEST_F(CompactRunTest, AnEmptyHistoryHasNothingToCompact) {
  ChatSession s = session();
  EXPECT_EQ(compact(s, CompactionTrigger::Manual).value(), CompactionResult::NothingToCompact);
  // Not even a start event: the empty history is noticed before it is emitted.
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(requests(), 0u);
}

// A compaction that ends without committing leaves the history and the counters as they were,
// with a start and no finish; only a manual compaction may keep a summary that saves nothing.
TEST_F(CompactRunTest, WhatIsCommittedAndWhatIsRefused) {
  struct Case {
    const char* name;
    std::vector<msg::Message> history;
    std::string summary;
    CompactionTrigger trigger;
    std::optional<std::string> error;  // none: committed
  };
  // The two "no smaller" cases share their input: two short messages against a summary of 4000
  // characters, about 1000 tokens. The trigger alone decides between refusal and commit.
  const std::string did_not_reduce = DovekError(DovekError::CompactionDidNotReduce{}).to_string();
  const Case cases[] = {
      {"blank summary", turns(4, 3000), " \\n ", CompactionTrigger::Manual,
       DovekError(DovekError::EmptyCompactionSummary{}).to_string()},
      {"automatic, no smaller", turns(1, 10), std::string(4000, 's'), CompactionTrigger::Auto, did_not_reduce},
      {"manual, no smaller", turns(1, 10), std::string(4000, 's'), CompactionTrigger::Manual, std::nullopt},
      {"automatic, smaller", turns(4, 3000), "the summary", CompactionTrigger::Auto, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by the cases; without this the counts of 1 below would hold for the first
    // case only.
    sink.events.clear();
    ChatSession s = session();
    s.history = c.history;
    // Kept from before the run, because a commit is expected to raise it by exactly one and a
    // refusal not at all.
    const uint64_t revision = s.usage.revision;
    gateway.push_chat(GatewayReply::sse({text(c.summary), kStop}));
    auto r = compact(s, c.trigger);
    EXPECT_EQ(sink.all<CompactionStarted>().size(), 1u);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.error);
      EXPECT_EQ(s.history, c.history);
      EXPECT_EQ(s.compaction_count, 0u);
      EXPECT_EQ(s.usage.revision, revision);
      EXPECT_TRUE(sink.all<CompactionFinished>().empty());
      EXPECT_EQ(compactions_written(s), 0u);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, CompactionResult::Compacted);
      // The manual case that saves nothing gets here too: its history is replaced although the new
      // one is larger.
      EXPECT_NE(s.history, c.history);
      EXPECT_EQ(s.compaction_count, 1u);
      EXPECT_EQ(s.usage.revision, revision + 1);
      EXPECT_TRUE(s.post_compaction_prompt_tokens.has_value());
      EXPECT_EQ(sink.all<CompactionFinished>().size(), 1u);
      EXPECT_EQ(compactions_written(s), 1u);
    }
  }
}

// A summary request the gateway finds too long is cut at its oldest turn and sent again, but only
// in the standard serving mode: a faster one gets the gateway's answer at once.
TEST_F(CompactRunTest, AnOverflowingSummaryRequestIsCutOnlyInTheStandardMode) {
  const std::string too_long = R"({"error":{"message":"prompt is too long"}})";
  for (const ServingMode mode : {ServingMode::Standard, ServingMode::Fast}) {
    SCOPED_TRACE(mode == ServingMode::Standard ? "standard" : "fast");
    // The gateway keeps the requests of both modes, so counts and indexes are taken from this
    // start.
    const size_t before = requests();
    ChatSession s = session();
    s.serving_mode = mode;
    s.history = turns(3, 3000);
    gateway.push_chat(GatewayReply::error(413, too_long));
    // The fast run sends one request, so a second reply would be left over.
    if (mode == ServingMode::Standard) gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
    auto r = compact(s, CompactionTrigger::Manual);
    if (mode == ServingMode::Standard) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(requests(), before + 2);
      const auto bodies = gateway.requests_to("/v1/chat/completions");
      // The six messages have user messages at 0, 2 and 4. One trim cuts at index 2, which drops
      // question 0 with its answer and makes question 1 the first message.
      EXPECT_NE(bodies[before].body.find("question 0"), std::string::npos);
      EXPECT_EQ(bodies[before + 1].body.find("question 0"), std::string::npos);
      EXPECT_NE(bodies[before + 1].body.find("question 1"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      // The caller receives the gateway's overflow error itself, still recognizable as such.
      EXPECT_TRUE(is_context_overflow_error(r.error()));
      EXPECT_EQ(requests(), before + 1);
      EXPECT_EQ(s.compaction_count, 0u);
    }
  }
}

TEST_F(CompactRunTest, ACancelAfterTheStartKeepsTheHistory) {
  ChatSession s = session();
  s.history = turns(4, 3000);
  // The cancel fires inside the emit of the start event, which puts it after the capacity check
  // and before the loop's first look at the token.
  sink.on_event = [this](const TurnEvent& e) {
    if (std::holds_alternative<CompactionStarted>(e)) cancel.cancel();
  };
  // With a good reply waiting, a run that ignored the cancel would go on to commit and fail the
  // checks below.
  gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
  EXPECT_EQ(compact(s, CompactionTrigger::Manual).value(), CompactionResult::Cancelled);
  // turns gives equal messages for equal arguments, so a second call serves as the expected
  // history.
  EXPECT_EQ(s.history, turns(4, 3000));
  EXPECT_EQ(s.compaction_count, 0u);
  EXPECT_EQ(sink.all<CompactionStarted>().size(), 1u);
  EXPECT_TRUE(sink.all<CompactionFinished>().empty());
}

}  // namespace
}  // namespace dovek_core::session::compact
