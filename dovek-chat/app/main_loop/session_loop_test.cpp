/*
 * Checks how a session's first screen is put together: first_lines must shift the transcript's
 * line ranges to where the block places them, and replay_transcript must end a forked session with
 * its origin. The first test runs one small transcript through no banner, an empty banner and a
 * three-line banner, then compares the text itself.
 */
#include "dovek-chat/app/main_loop/session_loop.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::main_loop::session_loop {
namespace {

// A replayed transcript of four lines with one pager replacement over lines 1-3 and one earlier
// message over lines 0-1.
dovek_chat::session::replay::ReplayTranscript four_lines() {
  dovek_chat::session::replay::ReplayTranscript t;
  for (auto text : {"question", "", "answer", ""}) t.lines.push_back(Line::raw(text));
  t.pager_replacements.push(
      dovek_tui::transcript::PagerReplacement{.lines = {Line::raw("whole")}, .start = 1, .end = 3});
  t.anchors.push_back(dovek_tui::pager::UserMessageAnchor{.start = 0, .end = 1, .text = "question", .id = "turn-1"});
  return t;
}

// Joins the spans of each line, so the comparisons cover text alone and not how a line is split or
// styled.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& span : l.spans) s += span.text;
    out.push_back(std::move(s));
  }
  return out;
}

TEST(FirstLines, PlacesTheTranscriptsRangesAfterTheBanner) {
  // The block of kind 8 gets an empty line of its own in front, and one parts banner and transcript.
  struct Case {
    std::optional<std::vector<Line>> banner;
    BlockKind kind;
    size_t shift;
    size_t lines;
  };
  const std::vector<Line> three{Line::raw("b1"), Line::raw("b2"), Line::raw("b3")};
  // The shift counts the line in front of a Banner block, which `lines` does not contain. With
  // three banner lines the shift is 1 + 3 + 1 = 5 while `lines` holds 3 + 1 + 4 = 8, and the
  // replacement at 1-3 moves to 6-8. An empty but present banner shifts by 1 and gets no parting
  // line.
  for (const auto& c : {Case{std::nullopt, BlockKind::Transcript, 0, 4},
                        Case{std::vector<Line>{}, BlockKind::Banner, 1, 4}, Case{three, BlockKind::Banner, 5, 8}}) {
    auto first = first_lines(c.banner, four_lines());
    EXPECT_EQ(first.kind, c.kind);
    ASSERT_EQ(first.lines.size(), c.lines);
    // Stops the test here on a wrong count, since the next checks index element 0.
    ASSERT_EQ(first.replacements.entries().size(), 1u);
    EXPECT_EQ(first.replacements.entries()[0].start, 1 + c.shift);
    EXPECT_EQ(first.replacements.entries()[0].end, 3 + c.shift);
    ASSERT_EQ(first.earlier_messages.size(), 1u);
    EXPECT_EQ(first.earlier_messages[0], (dialogs::EarlierMessage{"question", "turn-1", c.shift, 1 + c.shift}));
  }
  EXPECT_EQ(texts(first_lines(three, four_lines()).lines),
            (std::vector<std::string>{"b1", "b2", "b3", "", "question", "", "answer", ""}));
  // A banner alone needs no parting line.
  EXPECT_EQ(texts(first_lines(three, {}).lines), (std::vector<std::string>{"b1", "b2", "b3"}));
}

TEST(SessionReplay, AForkedSessionSaysWhereItCameFrom) {
  EXPECT_TRUE(replay_transcript(std::nullopt).lines.empty());
  Replay r{.source = ServerHistory{},
           .images = {},
           .cwd = std::nullopt,
           .forked_from = std::pair<std::string, std::string>("the parser work", "0b6f2a4e")};
  auto t = replay_transcript(r);
  // Must hold before back() is called below.
  ASSERT_FALSE(t.lines.empty());
  EXPECT_EQ(texts({t.lines.back()}), (std::vector<std::string>{"Forked from the parser work \u00b7 session 0b6f2a4e"}));
}

}  // namespace
}  // namespace dovek_chat::app::main_loop::session_loop
