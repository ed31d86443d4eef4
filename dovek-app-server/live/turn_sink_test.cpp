#include "dovek-app-server/live/turn_sink.h"

#include <gtest/gtest.h>

#include "execution-contracts/outcome.h"

namespace dovek_app_server::live {
namespace {

namespace ev = dovek_core::session::turn_events;

ev::TurnEvent tool_end(std::string content) {
  ev::ToolCallEnd end;
  end.call_id = "call-1";
  end.name = "shell";
  end.success = true;
  end.content = dovek_execution_contracts::outcome::share(std::move(content));
  return ev::TurnEvent(std::move(end));
}

// Output at the limit goes whole; past it, it is cut back to a whole character and marked.
TEST(TurnEventWithinTest, ToolOutputIsCutAtTheLimitOnACharacterBoundary) {
  struct Row {
    const char* name;
    std::string content;
    uint64_t limit;
    std::string sent;
    bool truncated;
  };
  const Row rows[] = {
      {"exactly the limit", "abcd", 4, "abcd", false},
      {"one byte more", "abcde", 4, "abcd", true},
      {"inside a character", "ab\xc3\xa9", 3, "ab", true},
      {"empty", "", 0, "", false},
  };
  for (const Row& row : rows) {
    auto wire = turn_event_within(tool_end(row.content), row.limit);
    ASSERT_TRUE(wire && wire->tool_call_end()) << row.name;
    EXPECT_EQ(wire->tool_call_end()->content, row.sent) << row.name;
    EXPECT_EQ(wire->tool_call_end()->truncated, row.truncated) << row.name;
    EXPECT_EQ(wire->tool_call_end()->total_bytes, row.content.size()) << row.name;
  }
}

TEST(TurnEventWithinTest, EffectiveSpeedTravelsAsServingModes) {
  using Speed = dovek_config::model_options::Speed;
  auto wire = turn_event_within(ev::TurnEvent(ev::EffectiveSpeed{
                                    .requested = Speed::UltraFast, .effective = Speed::Standard, .show_notice = true}),
                                kOutputLimit);
  ASSERT_TRUE(wire && wire->effective_speed());
  EXPECT_EQ(wire->effective_speed()->requested, 3);
  EXPECT_EQ(wire->effective_speed()->effective, 1);
  EXPECT_TRUE(wire->effective_speed()->show_notice);
}

// A session without viewers takes events without failing.
TEST(LiveTurnSinkTest, EventsWithoutViewersAreDropped) {
  subscribers::Subscribers nobody;
  LiveTurnSink sink("thread", "turn", nobody, kOutputLimit);
  sink.emit(ev::TurnEvent(ev::AssistantText{.text = "hi"}));
  sink.emit(tool_end("out"));
}

}  // namespace
}  // namespace dovek_app_server::live
