/*
 * Keeps the popup's listing, query, selection and scroll position consistent and draws them. New
 * entries or a changed query rerun the ranking, and each such change, like each selection step,
 * ends in a clamp that puts the selection back in range and in view. Matches are held as indices
 * into the entries, so the two must change together. Drawing leaves this state untouched and works
 * out its own window for the height it is given.
 */
#include "dovek-chat/app/mention/popup.h"

#include <algorithm>

#include "dovek-tui/slash/popup.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"

namespace dovek_chat::app::mention::popup {

using namespace dovek_tui::custom_terminal::buffer;

namespace {

// The first shown match for `rows` visible rows.
size_t first_shown(size_t scroll, size_t selected, size_t count, size_t rows) {
  if (count == 0 || rows == 0) return 0;
  size_t visible = std::min(rows, count);
  // Pulls the window back when the list has shrunk, then moves it just far enough to hold the
  // selection. With 12 matches, 9 rows, scroll 0 and selection 9, it starts at 9 + 1 - 9 = 1.
  scroll = std::min(scroll, count - visible);
  if (selected < scroll) scroll = selected;
  else if (selected >= scroll + visible) scroll = selected + 1 - visible;
  return scroll;
}

// The longest prefix of `s` at most `max` columns wide.
std::string_view prefix_within(std::string_view s, size_t max) {
  size_t used = 0, end = 0;
  for (dovek_tui::text::GraphemeIterator it(s);;) {
    auto g = it.next();
    if (g.empty()) break;
    size_t w = dovek_tui::text::grapheme_width(g);
    if (used + w > max) break;
    used += w;
    // Advanced only after a whole grapheme has fitted, so the cut never splits a character or its
    // combining marks.
    end = it.position();
  }
  return s.substr(0, end);
}

}  // namespace

void MentionPopup::set_entries(std::vector<search::Entry> entries) {
  entries_ = std::move(entries);
  // Cleared even for an empty listing, so the popup then says "no matches" instead of searching
  // on.
  searching_ = false;
  refilter();
}

void MentionPopup::set_query(std::string query) {
  // An unchanged query skips the ranking.
  if (query == query_) return;
  query_ = std::move(query);
  refilter();
}

void MentionPopup::refilter() {
  // The limit is the full listing, so no match is dropped. The selection keeps its position in the
  // list, not its entry, and clamp() lowers it if the list became shorter.
  matches_ = search::rank(query_, entries_, entries_.size());
  clamp();
}

// Requires i < match_count(); the index is not checked. The path is copied into the result.
search::Match MentionPopup::match(size_t i) const {
  const auto& e = entries_[matches_[i].index];
  return search::Match{.path = e.path, .is_dir = e.is_dir, .score = matches_[i].score};
}

std::optional<search::Match> MentionPopup::selected_match() const {
  if (matches_.empty()) return std::nullopt;
  return match(selected_);
}

void MentionPopup::clamp() {
  if (matches_.empty()) {
    selected_ = scroll_ = 0;
    return;
  }
  selected_ = std::min(selected_, matches_.size() - 1);
  scroll_ = first_shown(scroll_, selected_, matches_.size(), kVisibleRows);
}

void MentionPopup::select_previous() {
  if (matches_.empty()) return;
  // Wraps from the first match to the last; testing for zero first keeps the unsigned subtraction
  // from underflowing.
  selected_ = selected_ == 0 ? matches_.size() - 1 : selected_ - 1;
  clamp();
}

void MentionPopup::select_next() {
  if (matches_.empty()) return;
  selected_ = selected_ + 1 >= matches_.size() ? 0 : selected_ + 1;
  clamp();
}

void MentionPopup::render(Rect area, Buffer& buf) const {
  if (area.height == 0 || area.width == 0) return;
  const bool light = dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light;
  const Color selected_color = light ? Rgb{47, 127, 179} : Rgb{101, 173, 219};
  const Color other_color = light ? Rgb{108, 108, 108} : Rgb{128, 128, 128};
  if (matches_.empty()) {
    std::string note =
        dovek_tui::slash::popup::truncate_to_width(searching_ ? "  searching workspace…" : "  no matches", area.width);
    buf.set_stringn(area.x, area.y, note, area.width, Style{.add = modifier::kDim});
    return;
  }
  // The stored scroll assumes nine rows, but the area may be shorter. With 12 matches, scroll 1,
  // selection 9 and height 3, drawing starts at 7, so the selection stays visible.
  size_t first = first_shown(scroll_, selected_, matches_.size(), area.height);
  size_t margin = std::min<size_t>(area.width, 2), right = std::min<size_t>(area.width, 4);
  size_t column = area.width >= margin + right ? area.width - margin - right : 0;
  // Three columns separate the path from its kind. Width 20 leaves a column of 14 and 11 for the
  // path; below width 10 no path is drawn.
  size_t allowed = column >= 3 ? column - 3 : 0;
  for (size_t row = 0; row < area.height && first + row < matches_.size(); ++row) {
    const auto& m = entries_[matches_[first + row].index];
    bool sel = first + row == selected_;
    Style style{.fg = sel ? selected_color : other_color};
    auto y = static_cast<uint16_t>(area.y + row);
    buf.set_stringn(area.x, y, sel ? "→ " : "  ", margin, style);
    auto px = static_cast<uint16_t>(area.x + margin);
    if (dovek_tui::text::display_width(m.path) <= allowed) {
      buf.set_stringn(px, y, m.path, allowed, style);
    } else if (column >= 4 && allowed >= 1) {
      // One column is held back for the ellipsis.
      std::string cut = std::string(prefix_within(m.path, allowed - 1)) + "…";
      buf.set_stringn(px, y, cut, allowed, style);
    }
    buf.set_stringn(static_cast<uint16_t>(area.x + area.width - right), y, m.is_dir ? "Dir " : "File", right, style);
  }
}

}  // namespace dovek_chat::app::mention::popup
