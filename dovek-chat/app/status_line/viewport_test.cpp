/*
 * Drives the viewport functions against a 10x6 terminal whose output is captured, then compares
 * the escape bytes, the viewport's area and the transcript kept in memory. The tests go from
 * drawing one frame, through resizing, to committing lines above the viewport, either at once or
 * held back for a later insertion. Taking the captured output also empties it, so each check sees
 * just the bytes written since the previous take. The last test covers the startup log record,
 * which needs no terminal.
 */
#include "dovek-tui/viewport.h"

#include <gtest/gtest.h>

#include "dovek-chat/app/drawing/startup_frame.h"
#include "dovek-tui/custom_terminal/terminal_testing.h"
#include "log/log.h"

namespace dovek_chat::app::status_line::viewport {

using dovek_tui::app::viewport::apply_resize;
using dovek_tui::app::viewport::Buffer;
using dovek_tui::app::viewport::commit_history_lines;
using dovek_tui::app::viewport::CommittedTranscript;
using dovek_tui::app::viewport::draw;
using dovek_tui::app::viewport::FrameCursor;
using dovek_tui::app::viewport::FrameSource;
using dovek_tui::app::viewport::insert_held_lines;
using dovek_tui::app::viewport::Line;
using dovek_tui::app::viewport::Rect;
using dovek_tui::app::viewport::Size;
using dovek_tui::app::viewport::Terminal;

namespace {

using dovek_tui::commit::BlockKind;
using dovek_tui::custom_terminal::terminal_testing::Capture;

// A frame of fixed text whose height, text and cursor a test may change between draws. It counts
// the resize notices it gets, which is how a test sees whether the owner was told.
struct Source : FrameSource {
  uint16_t height = 2;
  std::string text = "hi";
  bool cursor = false;
  int resizes = 0;
  uint16_t target_height(uint16_t) override { return height; }
  // Only the first row of the area is written, so a second row stays blank. The cursor is put in
  // column 1 of that row, and shape 2 appears in the output as "\x1b[2 q".
  FrameCursor render(Buffer& frame, const Rect& area) override {
    frame.set_stringn(area.x, area.y, text, area.width, {});
    return FrameCursor{.shown = cursor, .x = 1, .y = area.y, .shape = 2};
  }
  void resized(Size, Size) override { ++resizes; }
};

// The viewport starts as one row at row 2, with two rows above it and three below. `io` has to be
// declared before `term`, since members are built in declaration order and the terminal is made
// from `io.out`.
struct Screen {
  Screen() : term(Terminal::fixed(io.out, Size{.width = 10, .height = 6})) {
    term.set_error_output(io.err);
    term.set_viewport_area(Rect{.x = 0, .y = 2, .width = 10, .height = 1});
  }
  Capture io;
  Terminal term;
};

TEST(Draw, OneFrameInsideASynchronizedUpdate) {
  Screen s;
  Source src;
  src.cursor = true;
  ASSERT_TRUE(draw(s.term, src));
  // Rows and columns are 0-based in the code and 1-based in the bytes, so viewport row 2 is
  // "\x1b[3;1H". Everything sits between the begin and end of the synchronized update. The
  // viewport is cleared from its top, the cells are written, and the cursor is shaped, shown and
  // placed last, at column 2 for x = 1.
  EXPECT_EQ(s.io.take(),
            "\x1b[?2026h\x1b[?25l\x1b[3;1H\x1b[J\x1b[3;3H\x1b[0m\x1b[49m\x1b[K\x1b[4;2H\x1b[0m\x1b[49m\x1b[K"
            "\x1b[3;1Hhi\x1b[4;1H \x1b[39m\x1b[49m\x1b[0m\x1b[2 q\x1b[?25h\x1b[3;2H\x1b[?2026l");
  // The source asks for two rows, so the viewport grows from one row to two and keeps its top, as
  // there is room below.
  EXPECT_EQ(s.term.viewport_area(), (Rect{.x = 0, .y = 2, .width = 10, .height = 2}));
  EXPECT_FALSE(s.term.cursor_hidden());
  src.cursor = false;
  ASSERT_TRUE(draw(s.term, src));
  // The second frame has the same cells as the first, so no text and no cursor move is sent: what
  // remains is the update's brackets, the style reset and the hiding of the cursor.
  EXPECT_EQ(s.io.take(), "\x1b[?2026h\x1b[?25l\x1b[39m\x1b[49m\x1b[0m\x1b[?25l\x1b[?2026l") << "nothing changed";
  EXPECT_TRUE(s.term.cursor_hidden());
}

// The output is broken before the first byte, so the write error must come back as the result of
// draw, with the system's text and number intact.
TEST(Draw, AFailedFrameStillEndsTheUpdate) {
  Screen s;
  Source src;
  s.io.break_output();
  auto r = draw(s.term, src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
}

// A viewport whose bottom equals the old screen height of 6 sticks to the new bottom: y 4 with
// height 2 on 9 rows gives 9 - 2 = 7. One that ends higher keeps its top unless it no longer fits:
// height 3 on 4 rows gives y 1. A viewport taller than the screen is cut to it, 6 rows to 3.
TEST(Resize, PlacementFollowsTheBottom) {
  struct Case {
    const char* name;
    Rect before;
    Size now;
    uint16_t want_y, want_h;
  } cases[] = {
      {"on the last row it stays there when the screen grows",
       {.x = 0, .y = 4, .width = 10, .height = 2},
       {10, 9},
       7,
       2},
      {"higher up it keeps its top when the screen grows", {.x = 0, .y = 1, .width = 10, .height = 2}, {10, 9}, 1, 2},
      {"a shorter screen pulls it up", {.x = 0, .y = 3, .width = 10, .height = 3}, {10, 4}, 1, 3},
      {"a screen shorter than the viewport", {.x = 0, .y = 0, .width = 10, .height = 6}, {10, 3}, 0, 3},
  };
  for (const auto& c : cases) {
    Screen s;
    s.term.set_viewport_area(c.before);
    auto r = apply_resize(s.term, c.now);
    // Two things are required: the call succeeded, and it reported true, as each case's size
    // differs from the 10x6 the terminal was made with.
    ASSERT_TRUE(r && *r) << c.name;
    EXPECT_EQ(s.term.viewport_area().y, c.want_y) << c.name;
    EXPECT_EQ(s.term.viewport_area().height, c.want_h) << c.name;
    EXPECT_EQ(s.term.last_screen_size(), c.now) << c.name;
  }
}

// The return to the inline view: the remembered area comes back and is placed for the screen as
// it is; only a changed size reaches the owner (which schedules the reflow), and the log names it.
TEST(Resize, RestoringARememberedViewport) {
  dovek_log::Capture logs;
  Screen s;
  Source src;
  const Rect kept{.x = 0, .y = 1, .width = 10, .height = 2};
  s.term.set_viewport_area(kept);
  // This draw gives the terminal a previous frame. Without one, the repaint checked further down
  // would prove nothing, since a first frame is written in full anyway.
  ASSERT_TRUE(draw(s.term, src));
  ASSERT_TRUE(apply_resize(s.term, src, kept, Size{.width = 10, .height = 6}));
  EXPECT_EQ(s.term.viewport_area(), kept);
  EXPECT_EQ(src.resizes, 0) << "the same screen schedules nothing";
  EXPECT_TRUE(logs.events().empty());
  // Drops the bytes of the first draw and of the restore, so that the search below can only find
  // text sent by the next draw.
  s.io.take();
  ASSERT_TRUE(draw(s.term, src));
  EXPECT_NE(s.io.take().find("\x1b[2;1Hhi"), std::string::npos) << "the unchanged frame is repainted";

  // Remembered on a screen of 4 rows with the viewport on its last row: it stays on the last row.
  ASSERT_TRUE(
      apply_resize(s.term, src, Rect{.x = 0, .y = 2, .width = 10, .height = 2}, Size{.width = 10, .height = 4}));
  // The remembered area ended at 2 + 2 = 4, the last row of the remembered screen. On the actual 6
  // rows that becomes 6 - 2 = 4 for its top, though the remembered top was 2.
  EXPECT_EQ(s.term.viewport_area(), (Rect{.x = 0, .y = 4, .width = 10, .height = 2}));
  EXPECT_EQ(s.term.last_screen_size(), (Size{.width = 10, .height = 6}));
  EXPECT_EQ(src.resizes, 1);
  auto events = logs.events();
  // One event in all: the first restore, with equal sizes, logged nothing. The fields give the
  // actual size, the remembered one, and the area before it was moved.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "reflow: resize detected");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"size", "10x6"}, {"last_known", "10x4"}, {"previous_area", "0,2 10x2"}}));
}

// The number returned is the transcript's total after the commit, separators included, not the
// number of lines added. It runs 1, then 3 (separator and "two"), 4 (no separator), 6 (separator
// and "ctx", the two empty lines dropped), still 6, and 8.
TEST(Commit, SeparatorsKindsAndTrailingEmptyLines) {
  Screen s;
  CommittedTranscript t;
  auto n = commit_history_lines(t, s.term, BlockKind::Notice, {Line::raw("one")}, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u) << "the first block of a session has no separator";
  std::string out = s.io.take();
  // The two opening sequences are 8 and 6 bytes long, hence 14; the closing one is 8. An insertion
  // is thus wrapped in a synchronized update just as a frame is.
  EXPECT_EQ(out.substr(0, 14), "\x1b[?2026h\x1b[?25l");
  EXPECT_EQ(out.substr(out.size() - 8), "\x1b[?2026l");
  EXPECT_EQ(*commit_history_lines(t, s.term, BlockKind::Notice, {Line::raw("two")}, 1), 3u);
  EXPECT_EQ(*commit_history_lines(t, s.term, BlockKind::Continuation, {Line::raw("three")}, 1), 4u)
      << "a continuation never gets one";
  EXPECT_EQ(*commit_history_lines(t, s.term, BlockKind::Banner, {Line::raw("ctx"), Line{}, Line{}}, 1), 6u)
      << "kind 8: a separator, no trailing empty lines";
  // A block of nothing but empty lines adds nothing, not even its separator, so the last line is
  // still "ctx".
  EXPECT_EQ(*commit_history_lines(t, s.term, BlockKind::Transcript, {Line{}}, 1), 6u);
  EXPECT_EQ(t.lines.back(), Line::raw("ctx"));
  s.io.take();
  // The output is emptied first, so the empty capture below speaks for this commit alone. The
  // count still rises by two, a separator and the line.
  t.alt_screen_mode = true;
  EXPECT_EQ(*commit_history_lines(t, s.term, BlockKind::Notice, {Line::raw("hidden")}, 1), 8u);
  EXPECT_EQ(s.io.take(), "") << "behind a full-screen view commits stay in memory";
}

// The same three blocks go to a holding transcript and to a plain one, and the plain one is the
// yardstick: equal lines in memory, the same final viewport, and fewer bytes for the held
// insertion.
TEST(Commit, HeldBlocksGoToMemoryAtOnceAndToTheTerminalInOneInsertion) {
  Screen held_screen, plain_screen;
  CommittedTranscript held, plain;
  held.holding = true;
  for (auto* t : {&held, &plain}) {
    auto& term = t == &held ? held_screen.term : plain_screen.term;
    ASSERT_TRUE(commit_history_lines(*t, term, BlockKind::Assistant, {Line::raw("one")}, 1));
    ASSERT_TRUE(commit_history_lines(*t, term, BlockKind::Continuation, {Line::raw("two"), Line::raw("three")}, 1));
    ASSERT_TRUE(commit_history_lines(*t, term, BlockKind::Notice, {Line::raw("four")}, 1));
  }
  EXPECT_EQ(held.lines, plain.lines);
  EXPECT_EQ(held_screen.io.take(), "") << "nothing reaches the terminal while held";
  // Holding is switched off before the insertion; the lines collected until then stay in `held`
  // until insert_held_lines empties it.
  held.holding = false;
  ASSERT_TRUE(insert_held_lines(held, held_screen.term, 1));
  EXPECT_TRUE(held.held.empty());
  const std::string out = held_screen.io.take();
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\x1b[?2026h"), 1u) << out;
  // "\x1b[r" resets the scroll region, and a single insertion sends it twice. A separate insertion
  // for each block would raise the count.
  EXPECT_EQ(count("\x1b[r"), 2u) << "one insertion for all the lines: " << out;
  const std::string plain_out = plain_screen.io.take();
  for (const char* text : {"one", "two", "three", "four"}) EXPECT_NE(out.find(text), std::string::npos) << text;
  EXPECT_LT(out.size(), plain_out.size());
  EXPECT_EQ(held_screen.term.viewport_area(), plain_screen.term.viewport_area());
}

// Compares two ways to the same screen: inserting the held lines and then drawing, which takes two
// updates, and passing the transcript to draw, which does both inside one. The second must send
// fewer bytes and leave the viewport in the same place.
TEST(Commit, HeldLinesGoInWithTheFrameInItsUpdate) {
  Screen apart_screen, with_screen;
  CommittedTranscript apart, with;
  Source src;
  for (auto* t : {&apart, &with}) {
    t->holding = true;
    auto& term = t == &apart ? apart_screen.term : with_screen.term;
    ASSERT_TRUE(commit_history_lines(*t, term, BlockKind::Assistant, {Line::raw("one"), Line::raw("two")}, 1));
    t->holding = false;
  }
  // The height given here is the one the source will ask for in the following draw, so both ways
  // make room for the same two-row frame.
  ASSERT_TRUE(insert_held_lines(apart, apart_screen.term, src.height));
  ASSERT_TRUE(draw(apart_screen.term, src));
  ASSERT_TRUE(draw(with_screen.term, src, &with));
  EXPECT_TRUE(with.held.empty());
  const std::string out = with_screen.io.take();
  size_t updates = 0;
  for (size_t at = out.find("\x1b[?2026h"); at != std::string::npos; at = out.find("\x1b[?2026h", at + 1)) ++updates;
  EXPECT_EQ(updates, 1u) << out;
  size_t hides = 0;
  for (size_t at = out.find("\x1b[?25l"); at != std::string::npos; at = out.find("\x1b[?25l", at + 1)) ++hides;
  EXPECT_EQ(hides, 2u) << "hidden for the insertion, not again for the frame, and at its end: " << out;
  for (const char* text : {"one", "two", "hi"}) EXPECT_NE(out.find(text), std::string::npos) << text;
  EXPECT_LT(out.size(), apart_screen.io.take().size());
  EXPECT_EQ(with_screen.term.viewport_area(), apart_screen.term.viewport_area());
  // The transcript is passed again on purpose: `held` was emptied by the first draw, so a repeated
  // draw must not insert its lines a second time.
  ASSERT_TRUE(draw(with_screen.term, src, &with));
  EXPECT_EQ(with_screen.io.take().find("one"), std::string::npos) << "inserted once";
}

TEST(StartupFrame, OneRecordPerRun) {
  dovek_log::Capture logs;
  bool logged = false;
  auto start = std::chrono::steady_clock::now();
  // The flag is the caller's and is passed on each call, so the first call logs and the next two
  // find the record already made.
  for (int i = 0; i < 3; ++i) drawing::startup_frame::log_once(logged, start);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "interactive startup phase");
  EXPECT_EQ(events[0].fields.at(0), (std::pair<std::string, std::string>{"phase", "first_tui_frame"}));
  // Just the field's name is compared, since its value depends on how long the test took.
  EXPECT_EQ(events[0].fields.at(1).first, "total_ms");

  bool none = false;
  drawing::startup_frame::log_once(none, std::nullopt);
  drawing::startup_frame::log_once(none, start);
  EXPECT_EQ(logs.events().size(), 1u) << "no start instant: nothing, then or later";
}

}  // namespace
}  // namespace dovek_chat::app::status_line::viewport
