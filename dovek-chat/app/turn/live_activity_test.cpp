/*
 * Feeds wire events to a tail accumulator and checks the plain text of the lines that come out,
 * ignoring style. The tests cover a single command's slot, the spacing and overflow of several
 * calls, the group for reads, and the place of the unfinished assistant line. Indexes are one
 * higher than within the tool block, because an empty line precedes it.
 */
#include "dovek-chat/app/turn/live_activity.h"

#include <gtest/gtest.h>

#include "dovek-tui/wire_events_testing.h"

namespace dovek_chat::app::turn {
namespace {

namespace v1 = dovek_protocol::v1;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::wire_events_testing::wire_event;

// Joins each line's spans, so the tests don't depend on how a line is divided into differently
// styled pieces.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& span : l.spans) s += span.text;
    out.push_back(std::move(s));
  }
  return out;
}

// Opens a call and never ends it, so it stays among the open tools for the rest of the test.
void start(dovek_tui::tail::TailAccumulator& t, std::string id, std::string name, std::string_view args) {
  (void)t.feed(wire_event(v1::ToolCallStart{.call_id = std::move(id),
                                            .name = std::move(name),
                                            .arguments_json = std::string(args),
                                            .surface = v1::ToolSurface::None}));
}

// The command has three lines and ten lines of output, yet only four lines may appear: the empty
// one, the header with the command's first line, and the last two of output. The command's other
// two lines must not take the output's places.
TEST(LiveActivity, ARunningCommandShowsItsHeaderAndItsLastTwoOutputLines) {
  dovek_tui::tail::TailAccumulator t;
  start(t, "c1", "shell", R"({"command":"make\nmake test\nmake install"})");
  for (int i = 1; i <= 10; ++i)
    (void)t.feed(wire_event(v1::ToolCallChunk{.call_id = "c1", .name = "shell", .line = "out " + std::to_string(i)}));
  auto lines = texts(live_activity_lines(t, 80, std::nullopt));
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1].rfind("• Running make", 0), 0u) << lines[1];
  EXPECT_NE(lines[2].find("out 9"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("out 10"), std::string::npos) << lines[3];
}

// With the empty line in front, call i has its header at 3 * i + 1, which gives 1, 4 and 7. Five
// calls fill three slots and leave 5 - 3 = 2 for the count.
TEST(LiveActivity, EachCallHasASlotOfThreeLinesAndTheRestAreCounted) {
  struct Case {
    size_t calls;
    std::vector<size_t> headers;  // where each shown call's header is
    std::optional<std::string> overflow;
  };
  for (const auto& c : {Case{2, {1, 4}, std::nullopt}, Case{5, {1, 4, 7}, "… +2 tools"}}) {
    dovek_tui::tail::TailAccumulator t;
    for (size_t i = 0; i < c.calls; ++i) start(t, "c" + std::to_string(i), "web_search", R"({"query":"q"})");
    auto lines = texts(live_activity_lines(t, 80, std::nullopt));
    for (size_t at : c.headers) {
      ASSERT_LT(at, lines.size());
      EXPECT_EQ(lines[at].rfind("• Running ", 0), 0u) << ::testing::PrintToString(lines);
    }
    if (c.overflow) {
      EXPECT_EQ(lines.back(), *c.overflow);
    } else {
      // The calls have no output, so the last slot is just its header: two calls end at index 4
      // and make five lines.
      EXPECT_EQ(lines.size(), c.headers.back() + 1);
    }
  }
}

TEST(LiveActivity, ReadingCallsGatherUnderExploring) {
  dovek_tui::tail::TailAccumulator t;
  start(t, "r1", "read_file", R"({"path":"a.cpp"})");
  start(t, "r2", "grep", R"({"pattern":"main","path":"src"})");
  // An elapsed time is passed so the animated form of the header is used; its text must still read
  // "• Exploring".
  auto lines = texts(live_activity_lines(t, 80, std::chrono::seconds(1)));
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "• Exploring");
  EXPECT_EQ(lines[2].rfind("  └ ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("  └ ", 0), 0u);

  // Twelve lines with the header: the header, six children and the count of the rest.
  dovek_tui::tail::TailAccumulator many;
  for (int i = 0; i < 11; ++i) start(many, "r" + std::to_string(i), "read_file", R"({"path":"f"})");
  auto cut = texts(live_activity_lines(many, 80, std::nullopt));
  // The group's limit of eight, plus the empty line in front, which is added after the cut.
  ASSERT_EQ(cut.size(), 9u);
  EXPECT_EQ(cut.back(), "  … +5 activities");
}

TEST(LiveActivity, TheUnfinishedLineFollowsTheTools) {
  dovek_tui::tail::TailAccumulator t;
  (void)t.finish();  // a turn before: the next reply opens with the bullet
  (void)t.feed(wire_event(v1::AssistantText{"Looking"}));
  EXPECT_EQ(texts(live_activity_lines(t, 80, std::nullopt)), (std::vector<std::string>{"", "• Looking"}));
  dovek_tui::tail::TailAccumulator later;
  (void)later.feed(wire_event(v1::AssistantText{"First line.\nsecond"}));
  // The finished first line has left the partial line, so just "second" is shown. With no bullet
  // pending and no tools there is no empty line before it, unlike the case above.
  EXPECT_EQ(texts(live_activity_lines(later, 80, std::nullopt)), (std::vector<std::string>{"  second"}));
  dovek_tui::tail::TailAccumulator both;
  start(both, "c1", "web_search", R"({"query":"q"})");
  (void)both.feed(wire_event(v1::AssistantText{"meanwhile"}));
  auto lines = texts(live_activity_lines(both, 80, std::nullopt));
  // The second empty line parts the tool's header from the text; it is there although the call has
  // no output to pad its slot.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1].rfind("• Running ", 0), 0u);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "• meanwhile");  // text after a tool call opens a new block
}

}  // namespace
}  // namespace dovek_chat::app::turn
