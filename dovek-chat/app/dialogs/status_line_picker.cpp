/*
 * Edits and draws the choice of status-line fields for two rows, on a StatusLinePicker that the
 * caller holds. apply_filter builds order, the edited row's fields followed by the rest, and
 * matches, the indexes into order that pass the query; the cursor is an index into matches, so a
 * field is reached through both. toggle changes the configuration and then runs apply_filter
 * again, because both lists go stale when the row, its items or the query change. render_picker
 * reads the picker and the drawn state without changing them, and takes its grouped list from
 * render::available_list.
 */
#include "dovek-chat/app/dialogs/status_line_picker.h"

#include <algorithm>

#include "dovek-tools/workspace/find/search.h"
#include "dovek-tui/status_line/fit.h"
#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"

namespace dovek_chat::app::dialogs::status_line_picker {

using dovek_tui::status_line::item_description;
using dovek_tui::status_line::make_item;
using dovek_tui::status_line::StatusItem;
using dovek_tui::status_line::StatusLineItem;
using dovek_tui::status_line::StatusLineState;

namespace {

using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Rect;
using dovek_tui::custom_terminal::buffer::Rgb;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
using dovek_config::status_line::kStatusLineItemNames;
using Items = std::vector<StatusLineItem>;

// Values from 0 up to this count are cast to StatusLineItem in apply_filter, so the name table
// needs one entry for each field.
constexpr size_t kFieldCount = std::size(kStatusLineItemNames);

// The enum value is the index into the name table, so both must keep the fields in the same order.
std::string_view key_of(StatusLineItem item) { return kStatusLineItemNames[static_cast<size_t>(item)]; }

bool has(const Items& row, StatusLineItem item) { return std::find(row.begin(), row.end(), item) != row.end(); }

std::optional<Items>& row_ref(StatusLineConfig& c, EditedRow row) {
  return row == EditedRow::First ? c.items : c.secondary_items;
}
const std::optional<Items>& row_ref(const StatusLineConfig& c, EditedRow row) {
  return row == EditedRow::First ? c.items : c.secondary_items;
}
EditedRow other(EditedRow row) { return row == EditedRow::First ? EditedRow::Second : EditedRow::First; }
// An unset row differs from an empty one: unset, the first row reads as the model with its
// reasoning and the second as empty, while a row that is set is returned as it stands, even with
// nothing in it.
Items row_or_default(const StatusLineConfig& c, EditedRow row) {
  if (const auto& r = row_ref(c, row)) return *r;
  if (row == EditedRow::First) return {StatusLineItem::ModelWithReasoning};
  return {};
}

// The theme is asked for at each call, so the colours below follow a change of theme at the next
// draw.
bool light_theme() { return dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light; }
Color normal() { return light_theme() ? Color{Rgb{31, 35, 40}} : Color{Rgb{212, 212, 212}}; }
Color muted() { return light_theme() ? Color{Rgb{108, 108, 108}} : Color{Rgb{128, 128, 128}}; }
Color secondary() { return light_theme() ? Color{Rgb{72, 72, 72}} : Color{Rgb{166, 166, 166}}; }
Color rule() { return light_theme() ? Color{Rgb{176, 176, 176}} : Color{Rgb{80, 80, 80}}; }
Color picker_accent() { return dovek_tui::theme::palette().accent; }

// Counts display columns rather than bytes: the middle dot takes two bytes but one column, so
// padding it to 3 adds two spaces. Text that is already wide enough is returned uncut.
std::string pad(std::string text, size_t columns) {
  for (size_t w = dovek_tui::text::display_width(text); w < columns; ++w) text += ' ';
  return text;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

size_t row_width(const std::vector<Span>& spans) {
  size_t w = 0;
  for (const auto& s : spans) w += dovek_tui::text::display_width(s.text);
  return w;
}

// The picker's own facts joined with what the drawn state settles: a finished branch lookup
// without a branch, a finished pull-request fetch without one, a known context limit, and a
// settled session record without a context window.
Facts known_facts(const StatusLinePicker& p, const StatusLineState& state) {
  Facts f = p.facts;
  const std::optional<uint64_t> window = state.session_model ? state.session_model->context_window : std::nullopt;
  // A fact can only turn from false to true here. A reported window of 0 does not count as a known
  // limit, but an auto-compact threshold above 0 does, even without a window.
  f.context_limit_known = f.context_limit_known || (window && *window > 0) ||
                          (state.auto_compact_threshold && *state.auto_compact_threshold > 0);
  // A missing branch proves nothing until the lookup has settled; before that the field is still
  // being checked. The same holds for the pull request and the session record below.
  f.not_on_branch = f.not_on_branch || (state.git_settled && !state.git_branch);
  f.no_pull_request = f.no_pull_request || (state.pull_request_settled && !state.pull_request);
  f.no_context_window = f.no_context_window || (state.session_settled && !window);
  return f;
}

std::string_view placeholder(StatusLineItem item, const StatusLinePicker& p, const Facts& facts) {
  using I = StatusLineItem;
  // Both rows count, so a field placed on the row that is not being edited also reads as being
  // checked.
  const bool configured =
      has(row_or_default(p.edited, EditedRow::First), item) || has(row_or_default(p.edited, EditedRow::Second), item);
  const std::string_view last_rule = configured ? "checking\u2026" : "shown once added";
  switch (item) {
    case I::ModelWithReasoning:
    case I::CurrentDir:
    case I::Model:
      return "unavailable";
    case I::Reasoning:
      return "server default";
    case I::ProjectName:
      return "no project detected";
    case I::GitBranch:
      return facts.not_on_branch ? "not on a Git branch" : last_rule;
    case I::PullRequest:
      return facts.no_pull_request ? "no open PR found" : last_rule;
    case I::ContextRemaining:
    case I::ContextUsed:
      return facts.context_limit_known ? "shown after a reply" : "context limit unknown";
    case I::ContextWindowSize:
      return facts.no_context_window ? "not reported for this model" : last_rule;
    case I::UsedTokens:
    case I::TotalInputTokens:
    case I::TotalOutputTokens:
      return "shown after a reply";
    case I::SessionCost:
      return "shown after a billed reply";
    case I::TaskProgress:
      return "shown once a plan starts";
  }
  // Reached only by a value outside the cases above. As the switch has no default label, compilers
  // can warn when a new field is left out.
  return "";
}

void draw_line(Buffer& buffer, uint16_t x, uint16_t y, uint16_t width, const Line& line) {
  buffer.set_line(x, y, dovek_tui::style::truncate_line(line, width), width);
}

}  // namespace

std::optional<StatusLineItem> StatusLinePicker::current() const {
  // With no matches the cursor stays at 0, which is already out of range, so an empty filter
  // result gives no field. The second test covers an index that order no longer reaches.
  if (cursor >= matches.size() || matches[cursor] >= order.size()) return std::nullopt;
  return order[matches[cursor]];
}
std::vector<StatusLineItem> StatusLinePicker::edited_items() const { return row_or_default(edited, row); }
std::vector<StatusLineItem> StatusLinePicker::other_items() const { return row_or_default(edited, other(row)); }

// Must run after each change of the query, the edited row or its items. The cursor goes to `focus`
// if that field still matches, otherwise to the first match.
void apply_filter(StatusLinePicker& p, std::optional<StatusLineItem> focus) {
  p.order = p.edited_items();
  const Items on_row = p.order;
  // Fields not on the row follow in enum order, so each field can be found in the list whether or
  // not it is chosen.
  for (size_t v = 0; v < kFieldCount; ++v)
    if (!has(on_row, static_cast<StatusLineItem>(v))) p.order.push_back(static_cast<StatusLineItem>(v));
  p.matches.clear();
  dovek_tools::find::FuzzyQuery query(p.query);
  for (size_t i = 0; i < p.order.size(); ++i) {
    // The description is searched along with the name, so a word that occurs only in the
    // description finds the field too.
    const std::string text = std::string(key_of(p.order[i])) + " " + std::string(item_description(p.order[i]));
    // Matches stay in the sequence of order and are not ranked by score, which keeps the row's own
    // fields ahead of the others.
    if (query.score(text)) p.matches.push_back(i);
  }
  p.cursor = 0;
  if (focus)
    for (size_t i = 0; i < p.matches.size(); ++i)
      if (p.order[p.matches[i]] == *focus) {
        p.cursor = i;
        break;
      }
}

void toggle(StatusLinePicker& p) {
  const auto field = p.current();
  if (!field) return;
  auto& other_row = row_ref(p.edited, other(p.row));
  if (!other_row) other_row.emplace();
  // Taking the field off the other row first means that it is on one row at most after a toggle.
  std::erase(*other_row, *field);
  auto& row = row_ref(p.edited, p.row);
  if (!row) row.emplace();
  // An added field goes to the end of the row and so gets the highest position number.
  if (auto it = std::find(row->begin(), row->end(), *field); it != row->end()) row->erase(it);
  else row->push_back(*field);
  // The toggled field changes its place in order, so it is passed as the focus to keep the cursor
  // on it.
  apply_filter(p, field);
}

// Expects a line built from the same items: the spans of each item in turn, with one separator
// span between neighbours. With items of 2 and 1 spans, spans 0 and 1 belong to the first, 2 is
// the separator and 3 belongs to the second.
Line highlight_field(Line line, const std::vector<StatusItem>& items, StatusLineItem field) {
  size_t k = 0;
  for (size_t i = 0; i < items.size() && k < line.spans.size(); ++i) {
    if (i > 0) ++k;  // the separator
    const size_t n = dovek_tui::status_line::layout::item_spans(items[i]).size();
    // The index k advances over other items' spans too, or later items would be styled at the
    // wrong place. The bound on line.spans ends the walk early if the line was cut short.
    for (size_t j = 0; j < n && k < line.spans.size(); ++j, ++k) {
      if (items[i].kind != field) continue;
      auto& s = line.spans[k].style;
      s.fg = picker_accent();
      s.bg = dovek_tui::custom_terminal::buffer::kReset;
      s.underline = dovek_tui::custom_terminal::buffer::kReset;
      s.add |= modifier::kBold | modifier::kUnderlined;
      // Clears the same bits from the removed modifiers, so that the style does not both add and
      // remove bold and underline.
      s.sub &= static_cast<dovek_tui::custom_terminal::buffer::Modifiers>(~(modifier::kBold | modifier::kUnderlined));
    }
  }
  return line;
}

void render_picker(const Rect& area, Buffer& buffer, const StatusLinePicker& p, const StatusLineState& state) {
  // One column is kept free on each side, so a width below 3 leaves nothing to draw in, and a
  // width below 2 would wrap the unsigned subtraction.
  if (area.height == 0 || area.width < 3) return;
  const uint16_t x = area.x + 1;
  const uint16_t w = area.width - 2;
  const uint16_t top = area.y;
  const uint16_t h = area.height;
  auto row_y = [&](size_t i) { return static_cast<uint16_t>(top + i); };

  // Header: title, row tabs, and the colour choice on the right when it fits.
  {
    const bool first = p.row == EditedRow::First;
    const Style on{.fg = picker_accent(), .add = modifier::kBold | modifier::kReversed};
    const Style off{.fg = muted()};
    Line left({Span{.text = "Status line", .style = Style{.fg = normal(), .add = modifier::kBold}},
               Span{.text = "   ", .style = {}}, Span{.text = " Row 1 ", .style = first ? on : off},
               Span{.text = " ", .style = {}}, Span{.text = " Row 2 ", .style = first ? off : on}});
    const bool theme_on = p.edited.use_theme_colors;
    Line right({Span{.text = "colors  ", .style = off},
                Span{.text = std::string(theme_on ? "\u25cb" : "\u25cf") + " dim",
                     .style = Style{.fg = theme_on ? muted() : secondary()}},
                Span{.text = "  ", .style = {}},
                Span{.text = std::string(theme_on ? "\u25cf" : "\u25cb") + " theme",
                     .style = Style{.fg = theme_on ? secondary() : muted()}}});
    draw_line(buffer, x, row_y(0), w, left);
    const size_t lw = left.width(), rw = right.width();
    // The two parts need a gap of two columns. With one column for each circle that is 29 + 22 + 2
    // = 53; on a narrower row the colour choice is left out.
    if (w >= lw + rw + 2)
      draw_line(buffer, static_cast<uint16_t>(x + w - rw), row_y(0), static_cast<uint16_t>(rw), right);
  }
  const Line separator({Span{.text = repeat("\u2500", w), .style = Style{.fg = rule()}}});
  if (h > 1) draw_line(buffer, x, row_y(1), w, separator);
  if (h > 2) {
    Line filter({Span{.text = "/ ", .style = Style{.fg = muted()}}});
    if (p.query.empty()) filter.spans.push_back(Span{.text = "type to filter fields", .style = Style{.fg = muted()}});
    else filter.spans.push_back(Span{.text = p.query, .style = Style{.fg = normal()}});
    draw_line(buffer, x, row_y(2), w, filter);
  }

  const auto edited = p.edited_items();
  const auto others = p.other_items();
  const auto current = p.current();
  const Facts facts = known_facts(p, state);
  // Eight rows are spoken for: title, rule, filter and a blank above the list, then a blank,
  // description, hints and rule below. At height 12 the list gets 4 rows, 4 to 7, and the
  // description stands on row 9.
  if (h >= 9) {
    const auto lines = render::available_list(p);
    const size_t count = h - 8u;
    // Counted from 1, so that 0 can mean that no field line is at the cursor.
    size_t cursor_line = 0;
    for (size_t i = 0; i < lines.size(); ++i)
      if (const auto* f = std::get_if<render::list_line::Field>(&lines[i]); f && f->match == p.cursor)
        cursor_line = i + 1;
    const size_t start = cursor_line >= count ? cursor_line - count : 0;
    // The number is the enumerator's own value, so changing the values of EditedRow changes this
    // text, the list header and the tab hint.
    const std::string other_note = "on row " + std::to_string(static_cast<int>(other(p.row))) + " ";
    for (size_t k = 0; k < count && start + k < lines.size(); ++k) {
      const auto y = row_y(4 + k);
      const auto& line = lines[start + k];
      if (const auto* hd = std::get_if<render::list_line::Header>(&line)) {
        draw_line(buffer, x, y, w, Line({Span{.text = hd->text, .style = Style{.fg = muted()}}}));
        continue;
      }
      const auto* f = std::get_if<render::list_line::Field>(&line);
      // A spacer is neither a header nor a field; its row is left undrawn.
      if (!f) continue;
      const StatusLineItem item = p.order[p.matches[f->match]];
      const bool at_cursor = f->match == p.cursor;
      auto pos = std::find(edited.begin(), edited.end(), item);
      const bool chosen = pos != edited.end();
      // The number is the field's position on the edited row, not in the filtered list: a second
      // field keeps its 2 when the filter hides the first.
      const std::string number = chosen ? std::to_string(pos - edited.begin() + 1) : std::string("\u00b7");
      Line out;
      if (at_cursor) {
        const Style a{.fg = picker_accent()};
        out.spans = {Span{.text = "\u2192 ", .style = a}, Span{.text = pad(number, 3), .style = a},
                     Span{.text = pad(std::string(key_of(item)), 22),
                          .style = Style{.fg = picker_accent(), .add = modifier::kBold}}};
      } else {
        out.spans = {
            Span{.text = "  ", .style = {}},
            Span{.text = pad(number, 3), .style = Style{.fg = chosen ? secondary() : rule()}},
            Span{.text = pad(std::string(key_of(item)), 22), .style = Style{.fg = chosen ? normal() : secondary()}}};
      }
      // The marker takes 2 columns, the number 3 and the name 22, together 27. The preview and the
      // note about the other row share the rest.
      const size_t rest = w > 27 ? w - 27u : 0;
      const bool on_other = has(others, item);
      const size_t note_w = on_other ? dovek_tui::text::display_width(other_note) : 0;
      // A preview needs at least 8 columns beside the note. At width 60 with the 9-column note,
      // rest is 33 and the preview is cut to 23, which leaves one column between them.
      if (rest >= note_w + 8) {
        std::vector<Span> preview;
        // Shows the field's real value when the state can supply it, and otherwise a muted text
        // that says why there is none yet.
        if (auto shown = make_item(item, p.edited.use_theme_colors, state))
          preview = dovek_tui::status_line::layout::item_spans(*shown);
        else preview = {Span{.text = std::string(placeholder(item, p, facts)), .style = Style{.fg = muted()}}};
        const Line cut = dovek_tui::style::truncate_line(Line(preview), static_cast<uint16_t>(rest - note_w - 1));
        for (const auto& s : cut.spans) out.spans.push_back(s);
      }
      if (on_other && rest >= note_w) {
        const size_t used = row_width(out.spans);
        // Fills up to the right edge so that the notes line up. The test keeps the unsigned
        // subtraction from wrapping when the text already reaches the note.
        if (used + note_w < w) out.spans.push_back(Span{.text = std::string(w - note_w - used, ' '), .style = {}});
        out.spans.push_back(Span{.text = other_note, .style = Style{.fg = muted()}});
      }
      // The shade is set for the full width, so it also covers the part of the row that the text
      // does not fill.
      if (at_cursor)
        buffer.set_style(Rect{.x = x, .y = y, .width = w, .height = 1},
                         Style{.bg = dovek_tui::theme::palette().user_shade});
      draw_line(buffer, x, y, w, out);
    }
  }
  // At a height of exactly 8 this block is drawn without any list above it.
  if (h >= 8) {
    const auto y = row_y(h - 3u);
    if (current)
      draw_line(buffer, x, y, w,
                Line({Span{.text = std::string(item_description(*current)), .style = Style{.fg = secondary()}}}));
    else draw_line(buffer, x, y, w, Line({Span{.text = "No fields match", .style = Style{.fg = muted()}}}));
    std::vector<std::pair<std::string, std::string>> pairs;
    if (w >= 72) {
      // Looks at the edited row alone: a field on the other row reads "add", since space moves it
      // over here.
      const bool remove = current && has(edited, *current);
      // With "remove" these hints take 68 columns, which fits the limit of 72. Narrower widths
      // drop the words, then the keys for order, row and colours.
      pairs = {{"space", remove ? "remove" : "add"},
               {"\u2190\u2192", "order"},
               {"tab", "row " + std::to_string(static_cast<int>(other(p.row)))},
               {"^p", "colors"},
               {"enter", "save"},
               {"esc", "cancel"}};
    } else if (w >= 38) {
      pairs = {{"space", ""}, {"\u2190\u2192", ""}, {"tab", ""}, {"^p", ""}, {"\u21b5", ""}, {"esc", ""}};
    } else {
      pairs = {{"space", ""}, {"\u21b5", ""}, {"esc", ""}};
    }
    Line hints;
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i) hints.spans.push_back(Span{.text = "  ", .style = {}});
      hints.spans.push_back(Span{.text = pairs[i].first, .style = Style{.fg = normal()}});
      if (!pairs[i].second.empty())
        hints.spans.push_back(Span{.text = " " + pairs[i].second, .style = Style{.fg = muted()}});
    }
    draw_line(buffer, x, row_y(h - 2u), w, hints);
    draw_line(buffer, x, row_y(h - 1u), w, separator);
  }
}

}  // namespace dovek_chat::app::dialogs::status_line_picker

namespace dovek_chat::app::dialogs::status_line_picker::render {

// Each Field holds an index into matches, not into order, so the renderer can compare it with the
// cursor directly.
std::vector<ListLine> available_list(const StatusLinePicker& p) {
  std::vector<ListLine> out;
  if (p.matches.empty()) {
    out.emplace_back(list_line::Header{"No matching fields"});
    return out;
  }
  const auto edited = p.edited_items();
  std::vector<size_t> chosen, available;
  // Splitting keeps the sequence. As apply_filter puts the row's fields first in order, the
  // indexes run on from one group to the next, and moving the cursor by one moves one field down
  // the list.
  for (size_t i = 0; i < p.matches.size(); ++i) (has(edited, p.order[p.matches[i]]) ? chosen : available).push_back(i);
  if (!chosen.empty()) {
    out.emplace_back(list_line::Header{"On row " + std::to_string(static_cast<int>(p.row))});
    for (auto i : chosen) out.emplace_back(list_line::Field{i});
    // The blank line is added only between two groups, so a list with one group does not end in an
    // empty row.
    if (!available.empty()) out.emplace_back(list_line::Spacer{});
  }
  if (!available.empty()) {
    out.emplace_back(list_line::Header{"Available"});
    for (auto i : available) out.emplace_back(list_line::Field{i});
  }
  return out;
}

}  // namespace dovek_chat::app::dialogs::status_line_picker::render
