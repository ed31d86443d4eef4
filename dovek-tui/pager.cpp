/*
 * Keeps a window of page_ lines over lines_ and moves it in answer to keys, searches and jumps.
 * fit derives the page from the area and draw paints from it, so a key pressed before the first
 * fit works with a page of one line. Each change to the query goes through research, which
 * rebuilds the matches and selects one; select then scrolls to it and may move the current user
 * message. The optional indexes point into matches_, anchors_ and replacements_, so they have to
 * be reset or set anew whenever their vector changes.
 */
#include "dovek-tui/pager.h"

#include <algorithm>

#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::pager {

namespace {

namespace input = custom_terminal::input;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

std::string line_plain_text(const Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

// Removes one whole UTF-8 character: for "aé", 3 bytes long, the boundary at or below byte 2 is 1,
// which leaves "a".
void pop_char(std::string& s) {
  if (!s.empty()) s.resize(dovek_text::floor_char_boundary(s, s.size() - 1));
}

}  // namespace

Pager::Pager(std::vector<Line> lines, std::vector<UserMessageAnchor> anchors, std::vector<Span> footer,
             std::optional<std::string> side_label)
    : lines_(std::move(lines)),
      anchors_(std::move(anchors)),
      footer_(std::move(footer)),
      side_label_(std::move(side_label)) {}

void Pager::set_replacements(std::vector<ReplacementRange> ranges) {
  replacements_ = std::move(ranges);
  // The old index may lie past the end of the new ranges, and an empty list must leave none
  // current.
  current_replacement_.reset();
  if (!replacements_.empty()) current_replacement_ = replacements_.size() - 1;
}

// The comparison comes first because the subtraction is unsigned and would wrap for text shorter
// than a page. 100 lines with a page of 21 give 79.
size_t Pager::max_scroll() const { return lines_.size() > page_or_one() ? lines_.size() - page_or_one() : 0; }

// Takes a signed value so that callers can step above the top, as with 0 - 1, and have it clamped
// to 0.
void Pager::set_scroll(long long s) {
  scroll_ = static_cast<size_t>(std::clamp<long long>(s, 0, static_cast<long long>(max_scroll())));
}

void Pager::bring_into_view(size_t start, size_t end) {
  const size_t last = end > start ? end - 1 : start;
  if (start < scroll_) scroll_ = start;
  else if (last >= scroll_ + page_or_one()) scroll_ = last - page_or_one() + 1;
  scroll_ = std::min(scroll_, max_scroll());
}

// Relies on matches_ being in line order. When all matches lie above the window it falls back to
// the first, so callers check for an empty list beforehand.
size_t Pager::first_match_at_or_below_scroll() const {
  for (size_t i = 0; i < matches_.size(); ++i)
    if (matches_[i].line >= scroll_) return i;
  return 0;
}

// Needs an index below matches_.size(). A match outside the user messages leaves anchor_ as it
// was. Once a match has set anchor_, Left and Right step through messages and no longer through
// the replacement ranges.
void Pager::select(size_t match) {
  current_ = match;
  const size_t line = matches_[match].line;
  bring_into_view(line, line + 1);
  for (size_t a = 0; a < anchors_.size(); ++a)
    if (line >= anchors_[a].start && line < anchors_[a].end) {
      anchor_ = a;
      break;
    }
}

void Pager::research() {
  matches_.clear();
  line_ranges_.clear();
  current_.reset();
  // An empty needle is found at every position and would never advance the search below, so the
  // loop must not run with one.
  if (query_.empty()) return;
  const std::string q = dovek_text::to_ascii_lower(query_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    // ASCII folding keeps the byte length, so offsets found in the folded copy also hold for the
    // original text that draw measures.
    const std::string text = dovek_text::to_ascii_lower(line_plain_text(lines_[i]));
    // Resuming after the match keeps ranges apart, which draw depends on: "aa" in "aaaa" matches
    // at 0 and 2, not at 1.
    for (size_t at = text.find(q); at != std::string::npos; at = text.find(q, at + q.size())) {
      line_ranges_[i].push_back(search::LineSearchRange{.start = at, .end = at + q.size(), .match = matches_.size()});
      matches_.push_back(search::SearchMatch{.line = i, .start = at, .end = at + q.size()});
    }
  }
  if (!matches_.empty()) select(first_match_at_or_below_scroll());
}

bool Pager::handle_key(const input::Key& key) {
  const bool ctrl = key.modifiers & input::mods::kCtrl;
  const bool alt = key.modifiers & input::mods::kAlt;
  const bool is_char = key.code == input::KeyCode::Char;
  // Checked before the typing branch so that these chords close the pager in the middle of a query
  // too.
  if (is_char && ctrl && (key.ch == U'c' || key.ch == U'C' || key.ch == U't' || key.ch == U'T')) return true;
  if (typing_) {
    if (is_char && !ctrl && !alt) {
      dovek_text::append_utf8(query_, key.ch);
      research();
    } else if (key.code == input::KeyCode::Backspace) {
      pop_char(query_);
      research();
    } else if (key.code == input::KeyCode::Enter) {
      // Enter keeps the query and its matches, which is what lets n and N work afterwards.
      typing_ = false;
    } else if (key.code == input::KeyCode::Esc) {
      query_.clear();
      research();
      typing_ = false;
    }
    // While typing, no key reaches the commands below, so q and the space bar extend the query
    // instead of closing or paging.
    return false;
  }
  const auto page = static_cast<long long>(page_or_one());
  const auto s = static_cast<long long>(scroll_);
  // Other Ctrl chords stop here; without the return, Ctrl+G would act as a plain g.
  if (is_char && ctrl) {
    if (key.ch == U'd' || key.ch == U'D') set_scroll(s + page / 2);
    if (key.ch == U'u' || key.ch == U'U') set_scroll(s - page / 2);
    return false;
  }
  // Alt chords become 0, which matches no command in the second switch.
  const char32_t ch = is_char && !alt ? key.ch : 0;
  switch (key.code) {
    case input::KeyCode::Esc:
      // The first Esc only drops the search; with no query left, Esc closes the pager.
      if (query_.empty()) return true;
      query_.clear();
      research();
      return false;
    case input::KeyCode::Up:
      set_scroll(s - 1);
      return false;
    case input::KeyCode::Down:
      set_scroll(s + 1);
      return false;
    case input::KeyCode::Home:
      set_scroll(0);
      return false;
    case input::KeyCode::End:
      set_scroll(static_cast<long long>(max_scroll()));
      return false;
    case input::KeyCode::PageUp:
      set_scroll(s - page);
      return false;
    case input::KeyCode::PageDown:
      set_scroll(s + page);
      return false;
    case input::KeyCode::Left:
      if (anchor_ && *anchor_ > 0) {
        anchor_ = *anchor_ - 1;
        bring_into_view(anchors_[*anchor_].start, anchors_[*anchor_].end);
      } else if (!anchor_ && current_replacement_ && *current_replacement_ > 0) {
        current_replacement_ = *current_replacement_ - 1;
        bring_into_view(replacements_[*current_replacement_].start, replacements_[*current_replacement_].end);
      }
      return false;
    case input::KeyCode::Right:
      if (anchor_ && *anchor_ + 1 < anchors_.size()) {
        anchor_ = *anchor_ + 1;
        bring_into_view(anchors_[*anchor_].start, anchors_[*anchor_].end);
      } else if (!anchor_ && current_replacement_ && *current_replacement_ + 1 < replacements_.size()) {
        current_replacement_ = *current_replacement_ + 1;
        bring_into_view(replacements_[*current_replacement_].start, replacements_[*current_replacement_].end);
      }
      return false;
    default:
      break;
  }
  switch (ch) {
    case U'q':
      return true;
    case U'k':
      set_scroll(s - 1);
      break;
    case U'j':
      set_scroll(s + 1);
      break;
    case U'g':
      set_scroll(0);
      break;
    case U'G':
      set_scroll(static_cast<long long>(max_scroll()));
      break;
    case U'b':
      set_scroll(s - page);
      break;
    case U'f':
    case U' ':
      set_scroll(s + page);
      break;
    case U'n':
      if (query_.empty()) break;
      if (matches_.empty()) {
        current_.reset();
        break;
      }
      // The modulo wraps from the last match to the first: with 2 matches and the second current,
      // (1 + 1) % 2 is 0.
      select(((current_ ? *current_ : first_match_at_or_below_scroll()) + 1) % matches_.size());
      break;
    case U'N': {
      if (query_.empty()) break;
      if (matches_.empty()) {
        current_.reset();
        break;
      }
      size_t base = 0;
      if (current_) {
        base = *current_;
      } else {
        // The count of matches above the window is one more than the index of the last of them, so
        // the step back below lands on that match.
        base = static_cast<size_t>(
            std::count_if(matches_.begin(), matches_.end(), [&](const auto& m) { return m.line < scroll_; }));
        if (base == 0) base = matches_.size();
      }
      select(base == 0 ? matches_.size() - 1 : base - 1);
      break;
    }
    case U'/':
      query_.clear();
      research();
      typing_ = true;
      break;
    default:
      break;
  }
  return false;
}

void Pager::render(const Rect& area, Buffer& buffer) {
  fit(area);
  draw(area, buffer);
}

void Pager::fit(const Rect& area) {
  if (area.empty()) return;
  // Three rows go to the header, the status line and the percentage. page_ must be set before the
  // clamp, since max_scroll depends on it; a taller window can lower the limit.
  page_ = area.height > 3 ? static_cast<uint16_t>(area.height - 3) : 0;
  scroll_ = std::min(scroll_, max_scroll());
}

// Paints page_ rows without checking them against the area, so fit has to have run for the same
// area first.
void Pager::draw(const Rect& area, Buffer& buffer) const {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  buffer.set_line(area.x, area.y, style::pager_header_line(area.width), area.width);
  for (uint16_t i = 0; i < page_; ++i) {
    const size_t index = scroll_ + i;
    if (index >= lines_.size()) break;
    const auto y = static_cast<uint16_t>(area.y + 1 + i);
    if (anchor_ && index >= anchors_[*anchor_].start && index < anchors_[*anchor_].end)
      buffer.set_style(Rect{.x = area.x, .y = y, .width = area.width, .height = 1}, Style{.bg = pal.user_shade});
    buffer.set_line(area.x, y, lines_[index], area.width);
    auto ranges = line_ranges_.find(index);
    if (ranges == line_ranges_.end()) continue;
    const std::string text = line_plain_text(lines_[index]);
    // Ranges run left to right without overlap, so each one's column follows from the last one's
    // end: measuring every prefix anew is quadratic on a long line with many matches.
    const std::string_view view(text);
    // A byte offset and the screen column it corresponds to, advanced together. In "世界 ab 世ab" the
    // first "ab" starts at byte 7 but column 5, because each wide character takes 3 bytes and 2
    // columns.
    size_t measured = 0;
    size_t column = 0;
    for (const auto& r : ranges->second) {
      column += text::display_width(view.substr(measured, r.start - measured));
      const size_t from = column;
      // Later ranges start no further left, so nothing after this one can be visible.
      if (from >= area.width) break;
      column += text::display_width(view.substr(r.start, r.end - r.start));
      measured = r.end;
      auto mods = modifier::kReversed;
      if (current_ && *current_ == r.match) mods |= modifier::kBold;
      for (size_t x = from; x < column && x < area.width; ++x)
        buffer.at(static_cast<uint16_t>(area.x + x), y).modifiers |= mods;
    }
  }
  if (area.height < 2) return;
  const Style dim{.add = modifier::kDim};
  const auto status_y = static_cast<uint16_t>(area.bottom() - 2);
  // At a height of 2 the status row would fall on the header, so only the header and the
  // percentage are drawn.
  if (area.height >= 3) {
    if (typing_ && query_.empty()) {
      buffer.set_stringn(area.x, status_y, "/  type to search   esc cancel", area.width, dim);
    } else if (typing_ || !query_.empty()) {
      // The position is shown counting from 1, and 0/0 stands for a query without matches.
      const std::string s = "/" + query_ + "  " + std::to_string(current_ ? *current_ + 1 : 0) + "/" +
                            std::to_string(matches_.size()) + " matches   " +
                            (typing_ ? "enter done" : "n/N next/prev") + "   esc clear";
      buffer.set_stringn(area.x, status_y, s, area.width, dim);
    } else {
      buffer.set_line(area.x, status_y, Line(footer_, dim), area.width);
    }
  }
  const auto last_y = static_cast<uint16_t>(area.bottom() - 1);
  const size_t total = lines_.size();
  // Measures how far the bottom of the window has got: 100 lines, scroll 0 and a page of 4 give
  // 4%. Capping at total lets short text reach exactly 100%, and empty text avoids the division.
  const size_t percent =
      total == 0 ? 100 : std::min<size_t>(std::min(scroll_ + page_or_one(), total) * 100 / total, 100);
  const std::string pct = std::to_string(percent) + "%";
  const size_t pct_width = std::min<size_t>(pct.size(), area.width);
  // The label gives way to the percentage: it gets the remaining width less one blank column, and
  // is left out when that is nothing.
  if (side_label_ && area.width > pct_width + 1)
    buffer.set_stringn(area.x, last_y, *side_label_, area.width - pct_width - 1, dim);
  buffer.set_stringn(static_cast<uint16_t>(area.x + area.width - pct_width), last_y, pct, pct_width, dim);
}

}  // namespace dovek_tui::pager
