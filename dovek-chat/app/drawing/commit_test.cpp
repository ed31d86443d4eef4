/*
 * Checks the transcript operations, the alternate-screen guard and the link display of the
 * streaming tail. The terminal tests write into a Capture and compare the exact bytes, so a
 * changed order of escape sequences fails them too. The tail test needs no terminal and compares
 * plain text.
 */
#include "dovek-chat/app/drawing/commit.h"

#include <gtest/gtest.h>

#include "dovek-chat/app/drawing/conversation_view.h"
#include "dovek-tui/alt_screen.h"
#include "dovek-tui/custom_terminal/terminal_testing.h"

namespace dovek_chat::app::drawing::commit {
namespace {

using dovek_tui::custom_terminal::terminal_testing::Capture;

TEST(ResetTranscript, WipesEverythingAndStartsAtTheTop) {
  Capture io;
  Terminal t = Terminal::fixed(io.out, {.width = 10, .height = 6});
  // The viewport starts at row 4, so the later check for row 0 proves that the reset moved it.
  t.set_viewport_area({.x = 0, .y = 4, .width = 10, .height = 2});
  CommittedTranscript transcript;
  app::drawing::resize_reflow::ResizeReflowState reflow;
  reflow.reflow_pending = true;
  // Both generations match the 3 passed to take_repaint below, so a differing number cannot be why
  // it returns false.
  reflow.pending_generation = reflow.generation = 3;
  ASSERT_TRUE(commit_notice_line(transcript, t, "old", 2));
  // Discards the bytes of the first notice, leaving only those of the reset to compare.
  io.take();
  ASSERT_TRUE(reset_transcript(transcript, t, reflow, {}, 2));
  // In order: begin the synchronized update, hide the cursor, reset the scroll region and
  // attributes, go home, clear screen and scrollback, go home again, end the update.
  EXPECT_EQ(io.take(), "\x1b[?2026h\x1b[?25l\x1b[r\x1b[0m\x1b[H\x1b[2J\x1b[3J\x1b[H\x1b[?2026l");
  EXPECT_TRUE(transcript.lines.empty());
  EXPECT_EQ(t.viewport_area().y, 0);
  EXPECT_FALSE(app::drawing::resize_reflow::take_repaint(reflow, {.generation = 3}))
      << "the pending repaint is cancelled";
  EXPECT_EQ(*commit_notice_line(transcript, t, "new", 2), 1u) << "the next block has no separator";
}

TEST(ResetTranscript, AFailedWipeKeepsTheTranscript) {
  Capture io;
  Terminal t = Terminal::fixed(io.out, {.width = 10, .height = 6});
  t.set_error_output(io.err);
  t.set_viewport_area({.x = 0, .y = 4, .width = 10, .height = 2});
  CommittedTranscript transcript;
  // Pushed directly instead of committed, so the setup writes nothing to the terminal.
  transcript.lines.push_back(Line::raw("kept"));
  app::drawing::resize_reflow::ResizeReflowState reflow;
  reflow.reflow_pending = true;
  io.break_output();
  ASSERT_FALSE(reset_transcript(transcript, t, reflow, {}, 2));
  EXPECT_EQ(transcript.lines.size(), 1u);
  EXPECT_TRUE(reflow.reflow_pending);
}

TEST(Notices, ItalicBlock) {
  auto block = italic_notice_block("saved");
  ASSERT_EQ(block.size(), 1u);
  ASSERT_EQ(block[0].spans.size(), 1u);
  EXPECT_EQ(block[0].spans[0].text, "saved");
  EXPECT_EQ(block[0].spans[0].style.add, dovek_tui::custom_terminal::buffer::modifier::kItalic);
  // The italic sits on the span alone; the line's own style stays the default.
  EXPECT_EQ(block[0].style, dovek_tui::custom_terminal::buffer::Style{});
}

TEST(AltScreenGuard, LeavesAndShowsTheCursor) {
  // The inner scope destroys the guard before the bytes are read, so they hold both the entering
  // and the leaving sequences.
  Capture io;
  {
    auto g = dovek_tui::alt_screen::AltScreenGuard::enter(io.out);
    ASSERT_TRUE(g);
  }
  EXPECT_EQ(io.take(), "\x1b[?1049h\x1b[?25l\x1b[?1049l\x1b[?25h");
}

}  // namespace
}  // namespace dovek_chat::app::drawing::commit

namespace dovek_chat::app::drawing {
namespace {

// Joins the spans of each line and ends each line with a newline, so a search does not depend on
// how text is split into spans.
std::string text_of(const std::vector<dovek_tui::commit::TailUnit>& units) {
  std::string out;
  for (const auto& u : units)
    for (const auto& line : u.lines) {
      for (const auto& span : line.spans) out += span.text;
      out += '\n';
    }
  return out;
}

// A live answer's links to files of the workspace read relative to it, as a replayed one's do.
TEST(ConversationViewTail, LinksUnderTheWorkspaceAreShownRelativeToIt) {
  ConversationView view({}, "/work/proj");
  auto units = view.tail().push_assistant_text("see [file](/work/proj/src/main.rs) and [x](/elsewhere/y.rs)\n");
  auto rest = view.tail().flush_assistant_text();
  // Push and flush may each return part of the answer; joined, the check does not depend on where
  // the split falls.
  units.insert(units.end(), rest.begin(), rest.end());
  const std::string shown = text_of(units);
  EXPECT_NE(shown.find("file (src/main.rs)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("x (/elsewhere/y.rs)"), std::string::npos) << shown;
}

}  // namespace
}  // namespace dovek_chat::app::drawing
