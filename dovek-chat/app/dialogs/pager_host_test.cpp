/*
 * Checks how committed lines and replacement texts are merged into pager content, and which input
 * events end a pager opened over a running turn. Most of the content tests call assemble directly
 * with hand-built lines, stores and message ranges, then compare the resulting text, anchors and
 * ranges. The cycling test and the closing test build an App on a small runtime instead, because a
 * pager is installed into its overlays from its conversation. Ranges are half-open line indexes:
 * those passed in count committed lines, while those that come back count display lines.
 */
#include "dovek-chat/app/dialogs/pager_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"

namespace dovek_chat::app::dialogs::pager_host {
namespace {

using hosting::testing_host::text_of;

std::vector<Line> raw(std::initializer_list<const char*> texts) {
  std::vector<Line> out;
  for (const char* t : texts) out.push_back(Line::raw(t));
  return out;
}

std::vector<std::string> texts(const Content& c) {
  std::vector<std::string> out;
  for (const auto& l : c.lines) out.push_back(text_of(l));
  return out;
}

TEST(PagerContent, ReplacementsStandInForTheirLinesAndMessagesFollow) {
  const auto committed = raw({"banner", "→ first", "short cell", "(2 lines hidden)", "→ second", "answer"});
  dovek_tui::transcript::PagerReplacementStore store;
  store.push({.lines = raw({"whole 1", "whole 2", "whole 3", "whole 4"}), .start = 2, .end = 4});
  // Outside the transcript, and overlapping the first: both left out.
  store.push({.lines = raw({"stray"}), .start = 5, .end = 9});
  // Start 3 falls inside the accepted range 2 to 4. The stray entry starts on an existing line, 5,
  // but its end 9 lies past the six committed lines, so a valid start alone does not admit it.
  store.push({.lines = raw({"overlap"}), .start = 3, .end = 4});
  const std::vector<EarlierMessage> messages = {{"first", "m1", 1, 2}, {"second", "m2", 4, 5}};
  auto c = assemble(committed, store, messages, 40, false);
  EXPECT_EQ(texts(c), (std::vector<std::string>{"banner", "→ first", "whole 1", "whole 2", "whole 3", "whole 4",
                                                "→ second", "answer"}));
  ASSERT_EQ(c.anchors.size(), 2u);
  EXPECT_EQ(c.anchors[0], (dovek_tui::pager::UserMessageAnchor{.start = 1, .end = 2, .text = "first", .id = "m1"}));
  EXPECT_EQ(c.anchors[1], (dovek_tui::pager::UserMessageAnchor{.start = 6, .end = 7, .text = "second", .id = "m2"}));
  // The skipped entries yield no range. The accepted one is given in display lines: start 2 plus
  // its four lines ends at 6.
  EXPECT_EQ(c.replacements, (std::vector<dovek_tui::pager::ReplacementRange>{{.start = 2, .end = 6}}));
  EXPECT_FALSE(c.notice);
}

TEST(PagerContent, ArrowsCycleThroughTheReplacementsFromTheLast) {
  // Two shortened cells far apart, each wrapping at the narrow width.
  std::vector<Line> committed;
  for (int i = 0; i < 30; ++i) committed.push_back(Line::raw("line " + std::to_string(i)));
  dovek_tui::transcript::PagerReplacementStore store;
  store.push({.lines = raw({"first whole text"}), .start = 2, .end = 3});
  store.push({.lines = raw({"second whole text"}), .start = 25, .end = 27});
  dovek_async::Runtime rt{1, 1};
  auto [tx, rx] = event::channel();
  App app(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  // The lines and the store must be in the conversation before the install below, which builds the
  // pager from them.
  app.conversation().transcript().lines = committed;
  app.conversation().set_pager_replacements(store);
  install_read_only_pager(app.overlays(), app.conversation(), 10);
  ASSERT_TRUE(app.overlays().pager());
  auto& p = *app.overlays().pager();
  dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = 10, .height = 8});
  p.render(b.area(), b);  // a page of 5 rows
  namespace input = dovek_tui::custom_terminal::input;
  auto press = [&](input::KeyCode k) {
    (void)p.handle_key(input::Key{.code = k, .ch = 0, .number = 0, .modifiers = 0});
  };
  struct Step {
    input::KeyCode key;
    size_t current;
  };
  // From the last back to the first and on again; past either end nothing moves.
  const Step steps[] = {{input::KeyCode::Left, 0},
                        {input::KeyCode::Left, 0},
                        {input::KeyCode::Right, 1},
                        {input::KeyCode::Right, 1},
                        {input::KeyCode::Left, 0}};
  // The same merge is run apart from the pager, at the same width of 10, to learn where the
  // replacements lie in display lines. The scroll checks in the loop compare against these ranges.
  const auto ranges = assemble(committed, store, {}, 10, false).replacements;
  ASSERT_EQ(ranges.size(), 2u);
  // If one page could hold both ranges, the on-page checks would pass without any scrolling.
  ASSERT_GT(ranges[1].start, ranges[0].end + 5);  // not both on one page
  // The last replacement is current before any key is pressed, which is why the first Left leads
  // to 0.
  ASSERT_EQ(p.current_replacement(), std::optional<size_t>(1));
  for (const auto& s : steps) {
    SCOPED_TRACE(s.current);
    press(s.key);
    ASSERT_EQ(p.current_replacement(), std::optional<size_t>(s.current));
    // The current one is on the page.
    EXPECT_LE(p.scroll(), ranges[s.current].start);
    EXPECT_LE(ranges[s.current].end, p.scroll() + p.page());
  }
  EXPECT_GT(p.scroll(), 0u);  // the first was scrolled back to from the second
  // Lines the cap dropped: the view says it shows only the latest ones.
  app.conversation().note_dropped(5);
  // The pager is installed again so that its notice takes the dropped lines into account. The
  // reference p is not used after this, as the slot it came from now holds a new pager.
  install_read_only_pager(app.overlays(), app.conversation(), 10);
  // A width of 80 lets the searched phrase stand unbroken in one row; at 10 columns it could not.
  dovek_tui::custom_terminal::buffer::Buffer shown({.x = 0, .y = 0, .width = 80, .height = 8});
  app.overlays().pager()->render(shown.area(), shown);
  std::string all;
  for (uint16_t y = 0; y < 8; ++y)
    for (uint16_t x = 0; x < 80; ++x) all += shown.at(x, y).symbol;
  // The number in the notice is that of the 30 committed lines still held, not of the 5 dropped.
  EXPECT_NE(all.find("showing latest 30 lines"), std::string::npos) << all;
}

TEST(PagerContent, AnchorsLandOnTheRenderedLines) {
  // A user message wraps under its arrow at a narrow width (0 renders as 1).
  const auto committed = raw({"banner", "\u2192 asked a long question", "done"});
  // At 80 columns the 23-column message fits on one line, at 8 it wraps, and 0 is the clamped
  // case.
  for (uint16_t width : {uint16_t{0}, uint16_t{8}, uint16_t{80}}) {
    SCOPED_TRACE(width);
    auto c = assemble(committed, {}, {{"asked", "m1", 1, 2}}, width, false);
    ASSERT_EQ(c.anchors.size(), 1u);
    EXPECT_EQ(c.anchors[0].start, 1u);
    // Guards the index below: the anchor's end must be a line that exists, because a message
    // follows it here.
    ASSERT_LT(c.anchors[0].end, c.lines.size());
    EXPECT_EQ(text_of(c.lines[c.anchors[0].end]), "done");
    // Both neighbours are expected to stay single lines even at width 1: the message starts at 1
    // and "done" is the last line. So the anchor's end alone varies with the width.
    EXPECT_EQ(c.anchors[0].end, c.lines.size() - 1);
  }
}

TEST(PagerContent, Notices) {
  dovek_tui::transcript::PagerReplacementStore capped;
  // This one 17 MiB line takes the store past its bound. The assertion on evicted() confirms that
  // before the notices are compared.
  const std::string big(17 * 1024 * 1024, 'x');
  capped.push({.lines = {Line::raw(big)}, .start = 0, .end = 1});
  capped.push({.lines = raw({"newest"}), .start = 1, .end = 2});
  ASSERT_TRUE(capped.evicted());
  const auto committed = raw({"a", "b", "c"});
  EXPECT_EQ(assemble(committed, {}, {}, 20, true).notice, "showing latest 3 lines - use --resume to see full history");
  EXPECT_EQ(assemble(committed, capped, {}, 20, false).notice, std::string(kCappedNotice));
  // When both conditions hold, the truncated history wins over the capped output, as there is room
  // for one notice.
  EXPECT_EQ(assemble(committed, capped, {}, 20, true).notice,
            "showing latest 3 lines - use --resume to see full history");
  auto empty = assemble({}, {}, {}, 20, false);
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_FALSE(empty.notice);
}

TEST(PagerClose, WhatClosesThePagerDuringATurn) {
  namespace input = dovek_tui::custom_terminal::input;
  dovek_async::Runtime rt{1, 1};
  auto [tx, rx] = event::channel();
  App app(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  auto key = [](input::KeyCode code, char32_t c = 0, uint8_t m = 0) {
    return std::optional<input::Event>(input::Key{.code = code, .ch = c, .number = 0, .modifiers = m});
  };
  // The last two fields are expectations: whether the pager closes, and whether the turn's
  // cancellation was triggered. They are separate because q and the end of input close the view
  // while the turn goes on.
  struct Case {
    const char* name;
    std::optional<input::Event> ev;
    bool interrupts;
    bool installed;
    bool close;
    bool cancelled;
  };
  const Case cases[] = {
      {"the input ended", std::nullopt, true, true, true, false},
      {"a paste", input::Event{input::Paste{"x"}}, true, true, false, false},
      {"Esc interrupts the turn", key(input::KeyCode::Esc), true, true, true, true},
      {"Ctrl+C interrupts the turn", key(input::KeyCode::Char, U'c', input::mods::kCtrl), true, true, true, true},
      {"Esc after the turn only closes", key(input::KeyCode::Esc), false, true, true, false},
      {"q closes", key(input::KeyCode::Char, U'q'), true, true, true, false},
      {"a scroll key stays", key(input::KeyCode::Down), true, true, false, false},
      {"no pager installed", key(input::KeyCode::Down), true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token for each case, so that a cancel from an earlier row cannot show up in a later
    // one.
    dovek_client::cancel::Cancellation cancel;
    // The pager of the previous case may still be open, and the case without one needs the slot
    // empty.
    app.overlays().close_pager();
    if (c.installed) install_read_only_pager(app.overlays(), app.conversation(), 40);
    EXPECT_EQ(should_close_pager_event(app.overlays(), c.ev, cancel, c.interrupts), c.close);
    EXPECT_EQ(cancel.is_cancelled(), c.cancelled);
  }
}

}  // namespace
}  // namespace dovek_chat::app::dialogs::pager_host
