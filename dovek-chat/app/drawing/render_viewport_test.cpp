#include "dovek-chat/app/drawing/render_viewport.h"

#include <gtest/gtest.h>

#include "dovek-tui/theme.h"

namespace dovek_chat::app::drawing {

namespace {

namespace buffer = dovek_tui::custom_terminal::buffer;
using namespace dovek_chat::app::drawing::render;
using buffer::Line;

struct FakePopup final : PopupView {
  explicit FakePopup(size_t n) : n(n) {}
  size_t entries() const override { return n; }
  void render(Buffer& b, const Rect& r) const override { b.set_stringn(r.x, r.y, "POPUP", r.width, {}); }
  size_t n;
};

struct FakePane final : PaneView {
  explicit FakePane(uint16_t h) : h(h) {}
  uint16_t height(uint16_t) const override { return h; }
  void render(Buffer& b, const Rect& r) const override {
    rendered = r;
    b.set_stringn(r.x, r.y, "OVERLAY", r.width, {});
  }
  uint16_t h;
  mutable Rect rendered;
};

std::vector<std::string> rows_of(const Buffer& b) {
  std::vector<std::string> out;
  for (uint16_t y = b.area().y; y < b.area().bottom(); ++y) {
    std::string row;
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) row += b.at(x, y).symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

ViewportParts composer_only() {
  ViewportParts p;
  p.composer_desired_height = 1;
  p.composer.row_starts = {0};
  p.composer.render = [](Buffer& b, const Rect& r, uint16_t) { b.set_stringn(r.x, r.y, "[composer]", r.width, {}); };
  p.status_items = [](uint16_t) { return Line::raw("model x"); };
  p.secondary_items = [](uint16_t) { return Line::raw("second"); };
  return p;
}

TEST(ViewportLayout, RegionHeightsTable) {
  const Rect area{.x = 0, .y = 0, .width = 80, .height = 40};
  FakePopup twelve(12), three(3), none(0);
  struct Case {
    const char* name;
    FooterHint hint;
    const PopupView* slash;
    const PopupView* mention;
    uint16_t popup, footer;
  } cases[] = {
      {"shortcuts help", FooterHint::ShortcutsHelp, nullptr, nullptr, 11, 1},
      {"slash popup of 12", FooterHint::ComposerText, &twelve, nullptr, 11, 1},
      {"slash popup of 3", FooterHint::ComposerText, &three, nullptr, 5, 1},
      {"slash popup with no entry", FooterHint::ComposerText, &none, nullptr, 0, 1},
      {"mention popup with no entry", FooterHint::ComposerText, nullptr, &none, 1, 1},
      {"mention popup of 12", FooterHint::ComposerText, nullptr, &twelve, 9, 1},
      {"both: the larger", FooterHint::ComposerText, &three, &twelve, 9, 1},
      {"nothing open", FooterHint::ComposerEmpty, nullptr, nullptr, 0, 2},
  };
  for (const auto& c : cases) {
    auto p = composer_only();
    p.footer_hint = c.hint;
    p.slash_popup = c.slash;
    p.mention_popup = c.mention;
    auto l = layout_viewport(area, p);
    EXPECT_EQ(l.popup_height, c.popup) << c.name;
    EXPECT_EQ(l.footer_rows, c.footer) << c.name;
    EXPECT_EQ(l.popup.y, l.pane.bottom()) << c.name;
  }
}

TEST(ViewportLayout, StackingAndThePaneHeight) {
  const Rect area{.x = 0, .y = 5, .width = 40, .height = 12};
  auto p = composer_only();
  p.queue_lines = {Line::raw("q1"), Line::raw("q2")};
  // No top block: one blank row still stands above the queue lines.
  auto l = layout_viewport(area, p);
  EXPECT_EQ(l.top_rows, 1);
  EXPECT_EQ(l.queue.y, 6);
  EXPECT_EQ(l.pane.y, 8);
  EXPECT_EQ(l.pane_height, 3);  // the composer's one row and its border
  // A top block: live lines, the indicator's two rows, the keyed status and its blank row.
  p.live_lines = {Line::raw("live")};
  p.working_indicator = [](Buffer&, const Rect&) {};
  p.keyed_status = "tests";
  EXPECT_EQ(top_block_height(p), 5);
  l = layout_viewport(area, p);
  EXPECT_EQ(l.top_rows, 6);
  // 12 rows: 6 top, 2 queue, 2 footer: 2 left for a pane that wants 3.
  EXPECT_EQ(l.pane_height, 2);
  // The tallest overlay sets the wanted height.
  FakePane small(2), tall(7);
  p.live_lines.clear();
  p.working_indicator = nullptr;
  p.keyed_status.reset();
  p.dialog = &small;
  p.plan_decision = &tall;
  EXPECT_EQ(layout_viewport(area, p).pane_height, 7);
}

TEST(RenderViewport, DrawsTheRegionsAndPlacesTheCursor) {
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
  const Rect area{.x = 0, .y = 0, .width = 30, .height = 10};
  Buffer b(area);
  auto p = composer_only();
  p.live_lines = {Line::raw("live one")};
  p.keyed_status = "running tests";
  p.queue_lines = {Line::raw("queued")};
  p.tall_terminal = false;
  p.composer.cursor_column = 4;
  uint16_t scroll = 0;
  auto cursor = render_viewport(b, area, p, scroll);
  // Top block: the live line, a blank row, the keyed status and its blank row.
  EXPECT_EQ(rows_of(b), (std::vector<std::string>{"live one", "", "\u2022 running tests", "", "queued", "[composer]",
                                                  "", "", " model x", ""}));
  // Inside the composer's border: one row down, three columns in.
  EXPECT_TRUE(cursor.shown);
  EXPECT_EQ(cursor.x, 7);
  EXPECT_EQ(cursor.y, 6);
  // The cursor never passes the second-to-last column.
  p.composer.cursor_column = 200;
  Buffer b2(area);
  cursor = render_viewport(b2, area, p, scroll);
  EXPECT_EQ(cursor.x, 28);
  dovek_tui::theme::set_override(std::nullopt);
}

TEST(RenderViewport, ShortcutsHelpIsCutToThePopupArea) {
  const Rect area{.x = 0, .y = 0, .width = 70, .height = 9};
  Buffer b(area);
  auto p = composer_only();
  p.footer_hint = FooterHint::ShortcutsHelp;
  uint16_t scroll = 0;
  render_viewport(b, area, p, scroll);
  auto rows = rows_of(b);
  // 1 blank top row, a pane of 0 rows (nothing left), the help cut to the rows above the footer.
  auto l = layout_viewport(area, p);
  EXPECT_EQ(l.footer_rows, 1);
  EXPECT_EQ(rows[l.popup.y], " ?           toggle this help");
  EXPECT_EQ(rows[7], " ctrl-_      undo last edit");  // the seventh of the eleven
  EXPECT_EQ(rows.back(), "");                         // nothing is drawn in a one-row footer
}

TEST(RenderViewport, FooterTable) {
  struct Case {
    const char* name;
    uint16_t width;
    std::function<void(ViewportParts&)> set;
    std::string row1, row2;
  } cases[] = {
      {"side, narrow", 75, [](ViewportParts& p) { p.side_conversation = MainState::Running; },
       " Side from main thread \u00b7 main running", " Ctrl+/ switch \u00b7 Ctrl+C close"},
      {"side, wide", 76, [](ViewportParts& p) { p.side_conversation = MainState::NeedsApproval; },
       " Side from main thread \u00b7 Ctrl+/ to switch \u00b7 Ctrl+C to close", " main needs approval"},
      {"esc again", 40, [](ViewportParts& p) { p.footer_hint = FooterHint::EscAgain; }, " esc again to clear",
       " second"},
      {"undo", 40, [](ViewportParts& p) { p.footer_hint = FooterHint::UndoClear; }, " ctrl-_ undo cleared input",
       " second"},
      {"plan suggestion", 70, [](ViewportParts& p) { p.plan_suggestion = true; },
       " Create a plan?  shift+tab use Plan mode   esc dismiss", " second"},
      {"plan mode, wide", 60, [](ViewportParts& p) { p.plan_mode = true; },
       " Plan mode (shift+tab to cycle) \u00b7 model x", " second"},
      {"plan mode, narrow", 20, [](ViewportParts& p) { p.plan_mode = true; }, " Plan mode \u00b7 model x", " second"},
      {"shell mode", 40, [](ViewportParts& p) { p.shell_mode = true; }, " Shell mode \u00b7 model x", " second"},
      {"agents hint", 40, [](ViewportParts& p) { p.agents_hint = true; }, " model x \u00b7 \u2190 agents", " second"},
      {"activity", 120,
       [](ViewportParts& p) {
         p.background_shells = 2;
         p.agents_running = 1;
         p.root_messages_waiting = 3;
       },
       " model x",
       " 2 background shells \u00b7 /ps to view \u00b7 /stop to close \u00b7 1 agent running \u00b7 3 messages waiting "
       "for "
       "root"},
  };
  for (const auto& c : cases) {
    const Rect area{.x = 0, .y = 0, .width = c.width, .height = 12};
    Buffer b(area);
    auto p = composer_only();
    p.tall_terminal = true;
    c.set(p);
    uint16_t scroll = 0;
    render_viewport(b, area, p, scroll);
    auto rows = rows_of(b);
    EXPECT_EQ(rows[10], c.row1) << c.name;
    EXPECT_EQ(rows[11], c.row2) << c.name;
  }
  // A terminal of 11 rows or fewer shows no second row unless the status-line dialog is open.
  const Rect area{.x = 0, .y = 0, .width = 40, .height = 11};
  for (bool dialog : {false, true}) {
    Buffer b(area);
    auto p = composer_only();
    p.status_dialog_open = dialog;
    uint16_t scroll = 0;
    render_viewport(b, area, p, scroll);
    EXPECT_EQ(rows_of(b)[10], dialog ? " second" : "");
  }
}

TEST(RenderViewport, FooterColoursFollowTheTheme) {
  for (auto [t, orange, accent] : {std::tuple{dovek_tui::theme::Theme::Dark, buffer::Rgb{.r = 215, .g = 153, .b = 84},
                                              buffer::Rgb{.r = 101, .g = 173, .b = 219}},
                                   std::tuple{dovek_tui::theme::Theme::Light, buffer::Rgb{.r = 153, .g = 82, .b = 24},
                                              buffer::Rgb{.r = 47, .g = 127, .b = 179}}}) {
    dovek_tui::theme::set_override(t);
    const Rect area{.x = 0, .y = 0, .width = 40, .height = 12};
    Buffer shell(area), esc(area);
    auto p = composer_only();
    p.shell_mode = true;
    uint16_t scroll = 0;
    render_viewport(shell, area, p, scroll);
    EXPECT_EQ(shell.at(1, 10).fg, buffer::Color{orange});
    p.shell_mode = false;
    p.footer_hint = FooterHint::EscAgain;
    render_viewport(esc, area, p, scroll);
    EXPECT_EQ(esc.at(1, 10).fg, buffer::Color{accent});
  }
  dovek_tui::theme::set_override(std::nullopt);
}

TEST(RenderViewport, AnOverlayTakesThePaneAndHidesTheCursor) {
  const Rect area{.x = 0, .y = 0, .width = 20, .height = 10};
  Buffer b(area);
  auto p = composer_only();
  FakePane approval(3), dialog(5);
  p.approval = &approval;
  p.dialog = &dialog;
  uint16_t scroll = 0;
  auto cursor = render_viewport(b, area, p, scroll);
  EXPECT_FALSE(cursor.shown);
  EXPECT_EQ(approval.rendered, (Rect{.x = 1, .y = 1, .width = 18, .height = 3}));
  EXPECT_EQ(rows_of(b)[1], " OVERLAY");
}

TEST(ComposerScroll, KeepsTheCursorRowVisible) {
  const std::vector<size_t> rows = {0, 10, 20, 30, 40, 50};  // six rows
  struct Case {
    size_t cursor;
    uint16_t pane, offset;
    uint16_t new_offset, row;
  } cases[] = {
      {0, 5, 0, 0, 0},    // three visible rows, cursor on the first
      {45, 5, 0, 2, 4},   // below the last visible row: it becomes the last
      {5, 5, 3, 0, 0},    // above the first visible row: scroll up to it
      {25, 5, 9, 2, 2},   // an offset past the end is clamped first
      {55, 2, 0, 5, 5},   // a pane of two rows still shows one
      {55, 20, 4, 0, 5},  // everything fits
  };
  for (const auto& c : cases) {
    auto s = composer_scroll(rows, c.cursor, c.pane, c.offset);
    EXPECT_EQ(s.offset, c.new_offset) << c.cursor << " " << c.pane;
    EXPECT_EQ(s.cursor_row, c.row) << c.cursor;
  }
}

TEST(ComposerScroll, CountsRowsPastSixteenBits) {
  // A long paste: 70,000 rows of 10 bytes, the cursor at the end of the last.
  std::vector<size_t> rows(70000);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = i * 10;
  auto s = composer_scroll(rows, 699999, 10, 0);
  EXPECT_EQ(s.cursor_row, 69999u);
  EXPECT_EQ(s.offset, 69992u);
  // Moving back to the start scrolls all the way up again.
  s = composer_scroll(rows, 0, 10, s.offset);
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.cursor_row, 0u);
}

}  // namespace

}  // namespace dovek_chat::app::drawing
