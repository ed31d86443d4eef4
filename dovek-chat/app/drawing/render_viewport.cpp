/*
 * Draws one frame of the live area: top block, queued lines, bottom pane, popup and footer.
 * layout_viewport first turns the heights the parts ask for into regions; the pane gets what the
 * others leave, and the footer is pinned to the last rows. render_viewport then draws region by
 * region, with either the first open overlay or the composer in the pane. The caller keeps the
 * composer's scroll offset between frames: it is read, adjusted so that the cursor's row stays in
 * view, and written back.
 */
#include "dovek-chat/app/drawing/render_viewport.h"

#include <algorithm>

#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"

namespace dovek_chat::app::drawing::render {

namespace {

using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Named;
using dovek_tui::custom_terminal::buffer::Rgb;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;

// The height of the shortcuts help, which has 11 rows, and also the limit for the slash popup. A
// change to the help rows has to be matched here.
constexpr uint16_t kPopupRows = 11;

// Coordinates are 16 bits wide but are added in 32, so a sum past 65535 stops there instead of
// wrapping to the top of the screen.
uint16_t sat(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 65535)); }
// Stops at 0 where unsigned subtraction would wrap, so a terminal too small for a part gives it no
// rows.
uint16_t sub(uint16_t a, uint16_t b) { return a > b ? static_cast<uint16_t>(a - b) : 0; }

Style dim() { return Style{.add = modifier::kDim}; }
Style fg(Color c) { return Style{.fg = c}; }
// The theme is looked up once per frame and handed down.
Color accent(dovek_tui::theme::Theme t) { return dovek_tui::theme::palette(t).accent; }
Color hint_grey(dovek_tui::theme::Theme t) { return dovek_tui::theme::palette(t).grey; }
Color separator_grey(dovek_tui::theme::Theme t) { return dovek_tui::theme::palette(t).muted; }
Color shell_orange(dovek_tui::theme::Theme t) {
  return t == dovek_tui::theme::Theme::Light ? Color{Rgb{.r = 153, .g = 82, .b = 24}}
                                             : Color{Rgb{.r = 215, .g = 153, .b = 84}};
}

Span span(std::string text, Style style = {}) { return Span{.text = std::move(text), .style = style}; }

// Rows outside the buffer are dropped here, so callers may pass a row that has run past the end.
void draw(Buffer& buffer, uint16_t x, uint16_t y, const Line& line, uint16_t width) {
  const Rect& a = buffer.area();
  if (width == 0 || y < a.y || y >= a.bottom()) return;
  buffer.set_line(x, y, line, width);
}

// Blanks the part of the rectangle that lies inside the buffer. The right edge is computed in 32
// bits, because x plus width can exceed 16 bits.
void clear(Buffer& buffer, const Rect& r) {
  const Rect& a = buffer.area();
  for (uint16_t y = std::max(r.y, a.y); y < std::min(r.bottom(), a.bottom()); ++y)
    for (uint32_t x = std::max(r.x, a.x); x < std::min<uint32_t>(uint32_t{r.x} + r.width, uint32_t{a.x} + a.width); ++x)
      buffer.at(static_cast<uint16_t>(x), y).reset();
}

// The order is the priority: an approval hides a user input request, which hides a dialog, which
// hides a plan decision.
const PaneView* open_overlay(const ViewportParts& p) {
  for (const PaneView* v : {p.approval, p.user_input, p.dialog, p.plan_decision})
    if (v) return v;
  return nullptr;
}

// The help takes precedence over both popups. The slash popup adds 2 rows to its entries up to the
// limit, so 3 entries take 5 rows and 9 or more take 11, while none take 0. The mention popup
// keeps 1 row when it is empty and shows at most 9.
uint16_t popup_height(const ViewportParts& p) {
  if (p.footer_hint == FooterHint::ShortcutsHelp) return kPopupRows;
  uint16_t slash = 0, mention = 0;
  if (p.slash_popup) {
    size_t n = p.slash_popup->entries();
    slash = n == 0 ? 0 : n < 9 ? static_cast<uint16_t>(n + 2) : kPopupRows;
  }
  if (p.mention_popup) {
    size_t n = p.mention_popup->entries();
    mention = n == 0 ? 1 : static_cast<uint16_t>(std::min<size_t>(n, 9));
  }
  return std::max(slash, mention);
}

std::string counted(size_t n, const char* one, const char* many) {
  return n == 1 ? std::string("1 ") + one : std::to_string(n) + " " + many;
}

// The label, " · " and the status items in what is left, or the label alone.
Line label_and_items(Line label, uint16_t row, const ViewportParts& p, dovek_tui::theme::Theme t) {
  uint16_t label_width = static_cast<uint16_t>(label.width());
  // The separator takes 3 cells and the items need at least 2, so "Shell mode", 10 cells wide,
  // gets items from a row of 15 on. The first test keeps the unsigned subtraction in the second
  // from wrapping.
  if (row < label_width + 3u || row - label_width - 3u < 2 || !p.status_items) return label;
  Line items = p.status_items(static_cast<uint16_t>(row - label_width - 3));
  if (items.spans.empty()) return label;
  label.spans.push_back(span(" \u00b7 ", fg(separator_grey(t))));
  label.spans.insert(label.spans.end(), items.spans.begin(), items.spans.end());
  return label;
}

// The first match wins: the Esc and undo hints, then the plan suggestion, shell mode, plan mode,
// and last the plain status items. The suggestion gives way once plan mode is on.
Line footer_first_row(const ViewportParts& p, uint16_t row, dovek_tui::theme::Theme t) {
  if (p.footer_hint == FooterHint::EscAgain) return Line({span("esc", fg(accent(t))), span(" again to clear", dim())});
  if (p.footer_hint == FooterHint::UndoClear)
    return Line({span("ctrl-_", fg(accent(t))), span(" undo cleared input", dim())});
  if (p.plan_suggestion && !p.plan_mode)
    return Line({span("Create a plan?", fg(Named::Magenta)), span("  "), span("shift+tab", fg(accent(t))),
                 span(" use Plan mode", dim()), span("   "), span("esc", fg(accent(t))), span(" dismiss", dim())});
  if (p.shell_mode) return label_and_items(Line({span("Shell mode", fg(shell_orange(t)))}), row, p, t);
  if (p.plan_mode) {
    const std::string long_label = "Plan mode (shift+tab to cycle)";
    // The long label takes 30 cells and is chosen without regard to the items. A row of 32 shows
    // it alone, while a row of 29 falls back to the short label and has 17 cells for items.
    bool fits = dovek_tui::text::display_width(long_label) <= row;
    return label_and_items(Line({span(fits ? long_label : "Plan mode", fg(Named::Magenta))}), row, p, t);
  }
  Line items = p.status_items ? p.status_items(row) : Line{};
  // The agents hint is added whole or not at all, and it goes without its separator when there are
  // no items before it.
  if (p.footer_hint == FooterHint::ComposerEmpty && p.agents_hint) {
    std::string hint = items.spans.empty() ? "\u2190 agents" : " \u00b7 \u2190 agents";
    if (items.width() + dovek_tui::text::display_width(hint) <= row)
      items.spans.push_back(span(hint, fg(hint_grey(t))));
  }
  return items;
}

// Counts of running work replace the secondary items, but only while the footer shows one of the
// composer's own hints and no plan suggestion is up. With no count above 0 the secondary items
// show after all.
Line footer_second_row(const ViewportParts& p, uint16_t row, dovek_tui::theme::Theme t) {
  bool composer_state = p.footer_hint == FooterHint::ComposerEmpty || p.footer_hint == FooterHint::ComposerText;
  if (composer_state && !p.plan_suggestion) {
    std::vector<std::string> segments;
    if (p.background_shells > 0)
      segments.push_back(std::to_string(p.background_shells) + " background " +
                         (p.background_shells == 1 ? "shell" : "shells") + " \u00b7 /ps to view \u00b7 /stop to close");
    if (p.agents_running > 0) segments.push_back(counted(p.agents_running, "agent running", "agents running"));
    if (p.root_messages_waiting > 0)
      segments.push_back(counted(p.root_messages_waiting, "message waiting for root", "messages waiting for root"));
    if (!segments.empty()) {
      Line line;
      for (auto& s : segments) {
        if (!line.spans.empty()) line.spans.push_back(span(" \u00b7 ", fg(separator_grey(t))));
        line.spans.push_back(span(std::move(s), fg(hint_grey(t))));
      }
      return line;
    }
  }
  return p.secondary_items ? p.secondary_items(row) : Line{};
}

std::string main_label(MainState s) {
  switch (s) {
    case MainState::NeedsApproval:
      return "main needs approval";
    case MainState::NeedsInput:
      return "main needs input";
    case MainState::Running:
      return "main running";
    case MainState::Idle:
      return "main idle";
    case MainState::Unavailable:
      break;
  }
  // Stands after the switch so that a value matching no case still returns a label.
  return "main unavailable";
}

void render_footer(Buffer& buffer, const Rect& area, const ViewportLayout& l, const ViewportParts& p,
                   dovek_tui::theme::Theme t) {
  // A popup or the shortcuts help leaves the footer one row, and nothing is drawn in it then.
  if (l.footer_rows != 2 || area.height < 2) return;
  const uint16_t x = sat(area.x + 1u);
  const uint16_t row1 = sat(area.y + area.height - 2u), row2 = sat(area.y + area.height - 1u);
  if (p.side_conversation) {
    std::string label = main_label(*p.side_conversation);
    // Below 76 columns the rows trade contents: the main thread's state moves up to the first row,
    // and the key hints go to the second in a shorter form.
    bool narrow = area.width < 76;
    Line first = Line::raw(narrow ? "Side from main thread \u00b7 " + label
                                  : "Side from main thread \u00b7 Ctrl+/ to switch \u00b7 Ctrl+C to close");
    Line second = Line::raw(narrow ? "Ctrl+/ switch \u00b7 Ctrl+C close" : label);
    draw(buffer, x, row1, first, sub(area.width, 2));
    if (row2 < area.bottom()) draw(buffer, x, row2, second, sub(area.width, 2));
    return;
  }
  const uint16_t first_width = sub(area.width, 1);
  draw(buffer, x, row1, footer_first_row(p, first_width, t), first_width);
  if ((p.tall_terminal || p.status_dialog_open) && area.width >= 3)
    draw(buffer, x, row2, footer_second_row(p, sub(area.width, 2), t), sub(area.width, 2));
}

}  // namespace

const std::vector<std::string>& shortcut_help_rows() {
  static const std::vector<std::string> rows = {
      "?           toggle this help",
      "\u2190           Roriro Dizad Oridavi (empty composer)",
      "esc         interrupt response; esc esc edits earlier",
      "shift+enter / alt+enter / ctrl+j  insert newline",
      "ctrl+o      open external editor",
      "ctrl+t      view transcript",
      "ctrl-_      undo last edit",
      "ctrl+y      restore last killed text",
      "shift+tab   cycle Plan mode",
      "ctrl+c      cancel response / clear input / exit when idle",
      "ctrl+d      exit (empty input); daemon work continues",
  };
  return rows;
}

// Rows the top block needs without the blank row after the live lines, which layout_viewport adds.
// These amounts must match the steps render_viewport takes: 4 live lines, the working indicator
// and voice give 4 + 2 + 3 = 9, so the region has 10 rows.
uint16_t top_block_height(const ViewportParts& p) {
  uint32_t h = static_cast<uint32_t>(std::min<size_t>(p.live_lines.size(), 65535));
  if (p.working_indicator) h += 2;
  if (p.keyed_status) h += 2;
  if (p.voice) h += 3;
  return sat(h);
}

ViewportLayout layout_viewport(const Rect& area, const ViewportParts& p) {
  ViewportLayout l;
  l.top_rows = sat(top_block_height(p) + 1u);
  l.queue_rows = static_cast<uint16_t>(std::min<size_t>(p.queue_lines.size(), 65535));
  l.popup_height = popup_height(p);
  // What counts is that a popup is open, even when it has no entries and so no height.
  bool popup_shown = p.slash_popup || p.mention_popup;
  l.footer_rows = !popup_shown && p.footer_hint != FooterHint::ShortcutsHelp ? 2 : 1;
  // The tallest open overlay, or the composer with its border.
  uint16_t wanted = 0;
  for (const PaneView* v : {p.approval, p.user_input, p.dialog, p.plan_decision})
    if (v) wanted = std::max(wanted, v->height(area.width));
  // The 2 extra rows are the composer's top and bottom border.
  if (!open_overlay(p)) wanted = sat(p.composer_desired_height + 2u);
  // The other parts take their rows first and the pane yields. In an area of 20 rows with just a
  // 3-row composer, the top takes 1 and the footer 2, which leaves 17; the pane wants 5 and gets
  // them.
  uint16_t left = sub(sub(sub(sub(area.height, l.top_rows), l.queue_rows), l.popup_height), l.footer_rows);
  l.pane_height = std::min(left, wanted);

  uint16_t y = area.y;
  // Each call starts where the last one ended, so the calls below must stay in screen order.
  auto region = [&](uint16_t rows) {
    Rect r{.x = area.x, .y = y, .width = area.width, .height = rows};
    y = sat(y + uint32_t{rows});
    return r;
  };
  l.top = region(l.top_rows);
  l.queue = region(l.queue_rows);
  l.pane = region(l.pane_height);
  l.popup = region(l.popup_height);
  // Clamped so that in an area of a single row the footer does not start above it.
  uint16_t footer_rows = std::min(l.footer_rows, area.height);
  l.footer = Rect{
      .x = area.x, .y = sat(area.y + uint32_t{area.height} - footer_rows), .width = area.width, .height = footer_rows};
  return l;
}

// Finds the smallest move of the offset that keeps the cursor's row in view. The row starts must
// be ascending, as the binary search relies on it. With starts 0, 10, 20, 30, cursor byte 25 and a
// pane of 4 rows, 2 rows are visible and the cursor is on row 2, so an offset of 0 becomes 1 and
// rows 1 and 2 show.
ComposerScroll composer_scroll(const std::vector<size_t>& row_starts, size_t cursor_byte, uint16_t pane_height,
                               size_t offset) {
  const size_t total = row_starts.size();
  const size_t visible = std::min<size_t>(total, std::max<uint16_t>(1, sub(pane_height, 2)));
  // The last row starting at or before the cursor.
  auto it = std::upper_bound(row_starts.begin(), row_starts.end(), cursor_byte);
  size_t cursor_row = it == row_starts.begin() ? 0 : static_cast<size_t>(it - row_starts.begin() - 1);
  // After text was deleted the old offset can lie past the end; this brings it back so that the
  // visible rows are filled.
  offset = std::min(offset, total - visible);
  if (cursor_row < offset) offset = cursor_row;
  // With no rows at all, nothing is visible and the offset has to stay 0, hence the first test.
  if (visible > 0 && cursor_row >= offset + visible) offset = cursor_row - visible + 1;
  return {.offset = offset, .cursor_row = cursor_row};
}

dovek_tui::app::viewport::FrameCursor render_viewport(Buffer& buffer, const Rect& area, const ViewportParts& parts,
                                                      uint16_t& scroll) {
  size_t offset = scroll;
  // The size_t variable selects the other overload, which does the drawing; the offset is clamped
  // on the way back.
  auto cursor = render_viewport(buffer, area, parts, offset);
  scroll = static_cast<uint16_t>(std::min<size_t>(offset, 65535));
  return cursor;
}

dovek_tui::app::viewport::FrameCursor render_viewport(Buffer& buffer, const Rect& area, const ViewportParts& p,
                                                      size_t& scroll) {
  dovek_tui::app::viewport::FrameCursor cursor;
  const dovek_tui::theme::Theme t = dovek_tui::theme::theme();
  const ViewportLayout l = layout_viewport(area, p);
  const uint16_t bottom = area.bottom();
  auto row_inside = [&](uint16_t y) { return y < bottom; };

  // Top block.
  uint16_t y = area.y;
  // With nothing to show, the region is still there as a single blank row.
  if (top_block_height(p) > 0) {
    for (const auto& line : p.live_lines) {
      if (!row_inside(y)) break;
      draw(buffer, area.x, y, line, area.width);
      y = sat(y + 1u);
    }
    y = sat(y + 1u);  // blank row
    if (p.working_indicator) {
      // The indicator's rectangle is cut at the area's bottom, and its callback is not run when no
      // row is left.
      Rect r{.x = area.x, .y = y, .width = area.width, .height = std::min<uint16_t>(2, sub(bottom, y))};
      if (!r.empty()) p.working_indicator(buffer, r);
      y = sat(y + 2u);
    }
    if (p.keyed_status) {
      draw(buffer, area.x, y, Line({span("\u2022 ", dim()), span(*p.keyed_status, dim())}), area.width);
      y = sat(y + 2u);
    }
    if (p.voice) {
      const auto& v = *p.voice;
      bool quiet = !v.live || v.muted;
      // The order settles overlapping flags: a session not yet live reads "connecting" even when
      // muted, and a muted one reads "muted" even while speaking.
      std::string word = !v.live       ? "connecting"
                         : v.muted     ? "muted"
                         : v.speaking  ? "speaking"
                         : v.listening ? "listening"
                                       : "working";
      draw(buffer, area.x, y,
           Line({span("voice "), span(quiet ? "\u25cc" : "\u25cf", quiet ? dim() : fg(Named::Red)), span(" " + word),
                 span("   F9 mute \u00b7 /voice stop", dim())}),
           area.width);
      draw(buffer, area.x, sat(y + 1u),
           Line({span("mic ", dim()), span(v.mic_meter), span("   velmora ", dim()), span(v.assistant_meter)}),
           area.width);
    }
  }

  // Queue lines.
  y = l.queue.y;
  for (const auto& line : p.queue_lines) {
    if (!row_inside(y) || y >= l.queue.bottom()) break;
    draw(buffer, area.x, y, line, area.width);
    y = sat(y + 1u);
  }

  // Bottom pane.
  if (const PaneView* overlay = open_overlay(p)) {
    // The pane is as tall as the tallest open overlay, so the one drawn may need fewer rows than
    // it has.
    uint16_t h = std::min(overlay->height(area.width), l.pane_height);
    clear(buffer, Rect{.x = area.x, .y = l.pane.y, .width = area.width, .height = h});
    // The overlay gets a blank column on each side, unless the area is too narrow to have both.
    Rect r = area.width < 2 ? Rect{.x = area.x, .y = l.pane.y, .width = area.width, .height = h}
                            : Rect{.x = sat(area.x + 1u), .y = l.pane.y, .width = sub(area.width, 2), .height = h};
    if (!r.empty()) overlay->render(buffer, r);
  } else {
    // The scroll offset changes only on this path, so it survives while an overlay covers the
    // composer.
    auto s = composer_scroll(p.composer.row_starts, p.composer.cursor_byte, l.pane_height, scroll);
    scroll = s.offset;
    if (p.composer.render && !l.pane.empty()) p.composer.render(buffer, l.pane, scroll);
    cursor.shown = true;
    // Text starts 3 columns into the pane, and the cursor stops 2 short of its right edge: in an
    // area 20 wide starting at 0, column 30 would give 33 and is held at 18.
    cursor.x =
        std::min<uint16_t>(sat(area.x + 3u + p.composer.cursor_column), sat(area.x + uint32_t{sub(area.width, 2)}));
    cursor.y = sat(l.pane.y + 1u + static_cast<uint16_t>(s.cursor_row - s.offset));
  }

  // Popup area.
  // A popup taller than the rows left stops above the footer.
  const uint16_t popup_rows = std::min(l.popup_height, sub(sub(bottom, l.footer_rows), l.popup.y));
  if (popup_rows > 0) {
    clear(buffer, Rect{.x = area.x, .y = l.popup.y, .width = area.width, .height = popup_rows});
    Rect r{.x = sat(area.x + 1u), .y = l.popup.y, .width = sub(area.width, 2), .height = popup_rows};
    // If both popups are open, the mention popup is drawn, in a region tall enough for either.
    if (p.mention_popup) {
      p.mention_popup->render(buffer, r);
    } else if (p.slash_popup) {
      p.slash_popup->render(buffer, r);
    } else if (p.footer_hint == FooterHint::ShortcutsHelp) {
      const auto& rows = shortcut_help_rows();
      for (size_t i = 0; i < rows.size() && i < popup_rows; ++i)
        draw(buffer, r.x, sat(r.y + uint32_t(i)), Line({span(rows[i], fg(hint_grey(t)))}), r.width);
    }
  }

  render_footer(buffer, area, l, p, t);
  return cursor;
}

}  // namespace dovek_chat::app::drawing::render
