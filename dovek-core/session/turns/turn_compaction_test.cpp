#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/compaction/compact.h"
#include "dovek-core/session/turns/turn_testing.h"
#include "log/log.h"

namespace dovek_core::session::turn {
namespace {

namespace msg = mirel_core::completion::message;
using dovek_testing::GatewayReply;
using namespace test_support;
using namespace turn_events;

// A window at which the request with `history` has reached the automatic compaction threshold
// while a request without the old answers still fits.
uint64_t tight_window(ChatSession& s) {
  auto request = s.build_request_with_history({}, false, s.history);
  uint64_t estimate = context_budget::estimate_request(request).value();
  return estimate * 100 / 85;
}

std::vector<msg::Message> long_history() {
  std::vector<msg::Message> h;
  for (int i = 0; i < 4; ++i) {
    h.push_back(msg::Message::user_text("question " + std::to_string(i) + " " + std::string(3000, 'q')));
    h.push_back(msg::Message::assistant_text("answer " + std::string(3000, 'a')));
  }
  return h;
}

TEST_F(TurnTest, TinyWindowCompactsAutomatically) {
  ChatSession s = session();
  s.history = long_history();
  s.model_context_windows[capacity::capacity_key(s)] = tight_window(s);
  gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
  gateway.push_chat(answer("after"));
  ASSERT_TRUE(turn(s, "next"));
  EXPECT_EQ(s.compaction_count, 1u);
  EXPECT_EQ(sink.all<CompactionStarted>().size(), 1u);
  EXPECT_EQ(sink.all<CompactionFinished>().size(), 1u);
  EXPECT_NE(body(0).find("context checkpoint compaction"), std::string::npos);
  EXPECT_NE(body(1).find("the summary"), std::string::npos);
  EXPECT_EQ(body(1).find(std::string(3000, 'a')), std::string::npos);
}

// The compaction's log names the prompt tokens of its summary request only when a usage report
// gave them.
TEST_F(TurnTest, CompactionLogNamesSummaryPromptTokensOnlyWhenReported) {
  const std::string usage = R"({"choices":[],"usage":{"prompt_tokens":321,"completion_tokens":4,"total_tokens":325}})";
  struct Case {
    std::vector<std::string> summary;
    std::optional<std::string> tokens;
  };
  const Case cases[] = {{{text("the summary"), kStop}, std::nullopt}, {{text("the summary"), kStop, usage}, "321"}};
  for (const auto& c : cases) {
    ChatSession s = session();
    s.history = long_history();
    s.model_context_windows[capacity::capacity_key(s)] = tight_window(s);
    gateway.push_chat(GatewayReply::sse(c.summary));
    gateway.push_chat(answer("after"));
    dovek_log::Capture capture;
    ASSERT_TRUE(turn(s, "next"));
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& e : capture.events())
      if (e.message == "context compacted") fields = e.fields;
    std::vector<std::string> names;
    std::optional<std::string> tokens;
    for (const auto& [name, value] : fields) {
      names.push_back(name);
      if (name == "compact_prompt_tokens") tokens = value;
    }
    EXPECT_EQ(tokens, c.tokens);
    std::vector<std::string> expected{"trigger", "original_messages", "kept_recent_messages"};
    if (c.tokens) expected.push_back("compact_prompt_tokens");
    expected.insert(expected.end(), {"prompt_tokens_before", "prompt_tokens_after"});
    EXPECT_EQ(names, expected);
  }
}

// The summary is bound by no inactivity window of the turn's: a pause longer than the turn's
// windows between its pieces is waited out.
TEST_F(TurnTest, ASlowSummaryIsWaitedFor) {
  options.windows.first_event = options.windows.event = std::chrono::milliseconds(100);
  ChatSession s = session();
  s.history = long_history();
  s.model_context_windows[capacity::capacity_key(s)] = tight_window(s);
  GatewayReply slow;
  slow.response =
      dovek_testing::HttpResponse::streamed({{"data: " + text("the summary") + "\n\n"},
                                             {"data: " + std::string(kStop) + "\n\n", std::chrono::milliseconds(400)},
                                             {"data: [DONE]\n\n"}});
  gateway.push_chat(std::move(slow));
  gateway.push_chat(answer("after"));
  auto r = turn(s, "next");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s.compaction_count, 1u);
  EXPECT_NE(body(1).find("the summary"), std::string::npos);
}

// A summary request too large for the window starts at the first conversation start from which
// it fits, as trimming one start at a time would find it.
TEST_F(TurnTest, ASummaryRequestTooLargeStartsWhereItFirstFits) {
  ChatSession s = session();
  std::vector<msg::Message> history;
  for (int i = 0; i < 60; ++i) {
    history.push_back(msg::Message::user_text("question-" + std::to_string(i) + " " + std::string(400, 'q')));
    history.push_back(msg::Message::assistant_text(std::string(400, 'a')));
  }
  s.history = history;
  s.model_context_windows[capacity::capacity_key(s)] = tight_window(s) / 3;
  gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
  gateway.push_chat(answer("after"));
  (void)turn(s, "next");
  ASSERT_TRUE(s.capacity);
  // The rule, one trim at a time, on the same session.
  const uint64_t window = s.capacity->context_window, reserve = s.capacity->output_reservation;
  const uint64_t budget = window - reserve - (window + 19) / 20;
  std::vector<msg::Message> working = history;
  while (*s.context_budget.estimate(s.build_compaction_request(working)) > budget)
    ASSERT_TRUE(compact::trim_compaction_prefix(working));
  ASSERT_GT(gateway.requests_to("/v1/chat/completions").size(), 0u);
  const std::string& sent = body(0);
  const size_t dropped = history.size() - working.size();
  ASSERT_GT(dropped, 0u);
  EXPECT_NE(sent.find("question-" + std::to_string(dropped / 2) + " "), std::string::npos);
  EXPECT_EQ(sent.find("question-" + std::to_string(dropped / 2 - 1) + " "), std::string::npos);
}

// The summary request carries an output limit: its own when it has one (a reasoning effort asks
// for 64,000 tokens), else the session's reservation; the room left for its input is what that
// limit leaves, so a request whose own limit is large is cut to fit.
TEST_F(TurnTest, SummaryRequestCarriesTheOutputLimitItIsBudgetedFor) {
  struct Case {
    std::optional<ReasoningEffort> effort;
    uint64_t window;
    std::string max_tokens;
    bool oldest_question_sent;
  };
  const Case cases[] = {{std::nullopt, 0, "", true}, {ReasoningEffort::High, 75'000, R"("max_tokens":64000)", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    const size_t first = gateway.requests_to("/v1/chat/completions").size();
    ChatSession s = session();
    s.set_effort(c.effort);
    s.history = long_history();
    const uint64_t window = c.window != 0 ? c.window : tight_window(s);
    s.model_context_windows[capacity::capacity_key(s)] = window;
    const std::string expected =
        c.max_tokens.empty() ? R"("max_tokens":)" + std::to_string(capacity::default_reserve(window)) : c.max_tokens;
    gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
    gateway.push_chat(answer("after"));
    (void)turn(s, "next");
    ASSERT_GT(gateway.requests_to("/v1/chat/completions").size(), first);
    const std::string sent = body(first);
    ASSERT_NE(sent.find("context checkpoint compaction"), std::string::npos);
    EXPECT_NE(sent.find(expected + ","), std::string::npos) << sent.substr(sent.size() - 300);
    EXPECT_EQ(sent.find("question 0 ") != std::string::npos, c.oldest_question_sent);
    EXPECT_NE(sent.find("question 3 "), std::string::npos);
  }
}

TEST_F(TurnTest, PromptTooLongCompactsOnceAndResends) {
  ChatSession s = session();
  s.history = long_history();
  const std::string too_long = R"({"error":{"message":"prompt is too long"}})";
  gateway.push_chat(GatewayReply::error(413, too_long));
  gateway.push_chat(GatewayReply::sse({text("the summary"), kStop}));
  gateway.push_chat(GatewayReply::error(413, too_long));
  ASSERT_FALSE(turn(s, "next"));
  EXPECT_EQ(s.compaction_count, 1u);
  auto requests = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].body.find("the summary"), std::string::npos);
  // The compaction is kept output: the input stays.
  EXPECT_TRUE(s.turn_kept_output);
  EXPECT_FALSE(s.history.empty());
}

// A summary stream that ends without its finish report has given the whole summary.
TEST_F(TurnTest, SummaryWithoutFinishIsTakenAsComplete) {
  ChatSession s = session();
  s.history = long_history();
  s.model_context_windows[capacity::capacity_key(s)] = tight_window(s);
  gateway.push_chat(GatewayReply::sse({text("cut summ")}, false));
  gateway.push_chat(answer("after"));
  auto r = turn(s, "next");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(s.compaction_count, 1u);
  EXPECT_EQ(sink.all<CompactionFinished>().size(), 1u);
  EXPECT_NE(body(1).find("cut summ"), std::string::npos);
  EXPECT_EQ(body(1).find(std::string(3000, 'a')), std::string::npos);
}

}  // namespace
}  // namespace dovek_core::session::turn
