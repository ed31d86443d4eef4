/*
 * Checks the choice of outcome for a finished voice task as a table of flags and answers,
 * including the exact size limit, and then the spans of a voice reply's line.
 */
#include "dovek-chat/app/voice/outcome.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::voice::voice_host {
namespace {

using Kind = TaskOutcome::Kind;

TEST(VoiceTaskOutcome, Table) {
  const std::string full(kInTerminal);
  // 7999 letters and a full stop make exactly 8000 bytes, the largest answer still spoken. The
  // last row adds one byte, and 8001 gives the notice instead.
  const std::string words8000 = std::string(7999, 'a') + ".";
  struct Case {
    const char* name;
    bool silent, unwaited, has;
    std::string answer;
    TaskOutcome want;
  };
  // The first row sets all three flags, so it passes only if silence is checked first; the second
  // does the same for not waiting against a present answer. In the prose row the markers vanish,
  // while the paragraph break and the wrapped line's newline stay.
  const Case cases[] = {
      {"silent wins", true, true, true, "hi", {Kind::Silent, std::nullopt}},
      {"not waited for", false, true, true, "hi", {Kind::Notice, std::string(kStillWorking)}},
      {"no answer", false, false, false, "", {Kind::NoAnswer, std::string(kNoAnswer)}},
      {"blank answer", false, false, true, " \n\t ", {Kind::NoAnswer, std::string(kNoAnswer)}},
      {"prose",
       false,
       false,
       true,
       "First *part* with `code`.\n\nSecond **part**\nwrapped.",
       {Kind::Answer, "First part with code.\n\nSecond part\nwrapped."}},
      {"list", false, false, true, "Done:\n\n- one\n- two", {Kind::Notice, full}},
      {"heading", false, false, true, "# Done\n\nAll good.", {Kind::Notice, full}},
      {"link", false, false, true, "See [the docs](https://x.test).", {Kind::Notice, full}},
      {"strikethrough", false, false, true, "Not ~~this~~ that.", {Kind::Notice, full}},
      {"table", false, false, true, "| a | b |\n|---|---|\n| 1 | 2 |", {Kind::Notice, full}},
      {"code block", false, false, true, "```\nls\n```", {Kind::Notice, full}},
      {"exactly 8000 bytes", false, false, true, words8000, {Kind::Answer, words8000}},
      {"8001 bytes", false, false, true, words8000 + "b", {Kind::Notice, full}},
  };
  for (const auto& c : cases) EXPECT_EQ(task_outcome(c.silent, c.unwaited, c.has, c.answer), c.want) << c.name;
}

TEST(VoiceReplyLine, TrimmedWithADimLabel) {
  EXPECT_FALSE(voice_reply_line("   "));
  EXPECT_FALSE(voice_reply_line(""));
  auto line = voice_reply_line("  sure, on it \n");
  ASSERT_TRUE(line);
  // Fatal, because the checks below index both spans.
  ASSERT_EQ(line->spans.size(), 2u);
  EXPECT_EQ(line->spans[0].text, "voice: ");
  EXPECT_EQ(line->spans[0].style.add, dovek_tui::custom_terminal::buffer::modifier::kDim);
  EXPECT_EQ(line->spans[1].text, "sure, on it");
  // No modifier on the second span: the dimming must end with the label.
  EXPECT_EQ(line->spans[1].style.add, 0);
}

}  // namespace
}  // namespace dovek_chat::app::voice::voice_host
