#include "dovek-core/session/turns/turn.h"

#include <gtest/gtest.h>

#include "dovek-core/session/turns/turn_testing.h"

namespace dovek_core::session::turn {
namespace {

using dovek_testing::GatewayReply;
using namespace test_support;
using namespace turn_events;

TEST_F(TurnTest, UnavailableGatewayRetriesByServingMode) {
  const std::string busy = R"({"error":{"message":"busy"}})";
  for (int i = 0; i < 6; ++i) gateway.push_chat(GatewayReply::error(503, busy));
  ChatSession standard = session();
  auto r = turn(standard, "hi");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DovekError::Api>());
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 6u);
  ASSERT_EQ(open_waits.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    auto base = 200 << i;
    EXPECT_GE(open_waits[i].count(), base * 9 / 10);
    EXPECT_LE(open_waits[i].count(), base * 11 / 10);
  }
  ASSERT_EQ(retry_waits.size(), 1u);
  EXPECT_GE(retry_waits[0].count(), 2880);
  EXPECT_EQ(sink.all<StreamRetry>().size(), 1u);
  EXPECT_TRUE(standard.history.empty());  // withdrawn: nothing was kept
  EXPECT_FALSE(standard.turn_kept_output);

  gateway.push_chat(GatewayReply::error(503, busy));
  ChatSession fast = session();
  fast.serving_mode = ServingMode::Fast;
  open_waits.clear();
  ASSERT_FALSE(turn(fast, "hi"));
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 7u);
  EXPECT_TRUE(open_waits.empty());
}

TEST_F(TurnTest, CancelledMidStreamResumesToTheSameHistory) {
  ChatSession s = session();
  sink.on_event = [this](const TurnEvent& e) {
    if (std::holds_alternative<AssistantText>(e)) cancel.cancel();
  };
  gateway.push_chat(GatewayReply::sse({text("partial"), text(" more"), kStop}));
  ASSERT_TRUE(turn(s, "hi"));
  ASSERT_EQ(s.history.size(), 2u);
  auto resumed = session::test_support::resume_from_transcript(config, s);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->history, s.history);
}

TEST_F(TurnTest, SettlingAFailedTurn) {
  // Before any output and without compaction, the input is withdrawn.
  ChatSession s = session();
  gateway.push_chat(GatewayReply::error(400, R"({"error":{"message":"bad request"}})"));
  auto r = turn(s, "hi");
  ASSERT_FALSE(r);
  EXPECT_FALSE(s.turn_kept_output);
  EXPECT_TRUE(s.history.empty());
  EXPECT_EQ(kinds(s), std::vector<std::string>{});

  // Already cancelled: nothing is appended.
  cancel.cancel();
  ChatSession c = session();
  ASSERT_TRUE(turn(c, "hi"));
  EXPECT_TRUE(c.history.empty());
}

}  // namespace
}  // namespace dovek_core::session::turn
