/*
 * Narrows a fixed list of sessions by folder and typed text, and moves a cursor through what is
 * left. The entries are never reordered or removed: refilter() rebuilds visible_, a list of
 * indices into them, and the cursor and scroll offset count positions in visible_, not in
 * entries_. A change of query or folder scope goes through refilter(), while movement keys go
 * through move_to(), which keeps the cursor in range and on the page. render() feeds the list
 * height back as the page size, so before the first drawing a page counts as one row.
 */
#include "dovek-tui/resume_picker.h"

#include <algorithm>

#include "dovek-tui/style.h"
#include "dovek-tui/theme.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::resume_picker {

namespace {

namespace input = custom_terminal::input;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
namespace modifier = custom_terminal::buffer::modifier;

// Folds `hay` as it goes: a query of lower-case text against any ASCII case.
bool contains_folded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  // std::search passes the character of `hay` first, so folding `a` alone is enough; an upper-case
  // letter in `needle` would never match.
  auto eq = [](char a, char b) { return dovek_text::ascii_lower(a) == b; };
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), eq) != hay.end();
}

// Like contains_folded(), this expects `needle` in lower case already.
bool starts_with_folded(std::string_view hay, std::string_view needle) {
  if (hay.size() < needle.size()) return false;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (dovek_text::ascii_lower(hay[i]) != needle[i]) return false;
  }
  return true;
}

// Compares component by component, without asking the file system: "/work//a" equals "/work/a",
// but a link to the same folder does not, nor does "/work/a/", whose trailing slash adds an empty
// component.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Each unit is cut off, not rounded: 3599 s is "59m ago" and 86399 s is "23h ago". A time after
// `now` gives a negative count and so falls under the first test.
std::string age_text(Clock::time_point updated_at, Clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - updated_at).count();
  if (secs < 60) return "<1m ago";
  if (secs < 3600) return std::to_string(secs / 60) + "m ago";
  if (secs < 86400) return std::to_string(secs / 3600) + "h ago";
  return std::to_string(secs / 86400) + "d ago";
}

PickerState PickerState::open(std::vector<Entry> entries, std::optional<std::filesystem::path> cwd,
                              Clock::time_point now) {
  PickerState s;
  s.entries_ = std::move(entries);
  s.cwd_ = std::move(cwd);
  // Ages are measured from this moment for as long as the picker is open.
  s.now_ = now;
  // Must be settled before refilter(), which reads it. The search goes through s.entries_ because
  // `entries` has been moved from.
  s.show_all_ = !(s.cwd_ && std::any_of(s.entries_.begin(), s.entries_.end(),
                                        [&](const Entry& e) { return same_folder(e.cwd, *s.cwd_); }));
  s.refilter();
  return s;
}

void PickerState::refilter() {
  const std::string q = dovek_text::to_ascii_lower(query_);
  visible_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (cwd_ && !show_all_ && !same_folder(e.cwd, *cwd_)) continue;
    // A title matches anywhere, an id only from its start; a session without a title can be found
    // by its id alone.
    if (!q.empty() && !(e.title && contains_folded(*e.title, q)) && !starts_with_folded(e.id, q)) continue;
    visible_.push_back(i);
  }
  // The old positions belong to the previous list. Kept, they could lie past the end of a shorter
  // one, and Enter would then index outside visible_.
  selected_ = 0;
  top_ = 0;
}

// The index is signed so that callers may overshoot: Up on row 0 asks for -1 and is clamped to 0,
// where a size_t would wrap to a huge value.
void PickerState::move_to(long long index) {
  // An empty list would give std::clamp an upper bound of -1 below its lower bound of 0, which is
  // undefined.
  if (visible_.empty()) {
    selected_ = top_ = 0;
    return;
  }
  selected_ = static_cast<size_t>(std::clamp<long long>(index, 0, static_cast<long long>(visible_.size()) - 1));
  const size_t page = std::max<size_t>(page_, 1);
  // Scrolls no further than needed. With a page of 10 and top_ at 0, moving to row 10 sets top_ to
  // 1; moving up to row 19 from a top_ of 20 sets it to 19.
  if (selected_ < top_) top_ = selected_;
  else if (selected_ >= top_ + page) top_ = selected_ - page + 1;
}

Outcome PickerState::handle_key(const input::Key& key) {
  const bool ctrl = key.modifiers & input::mods::kCtrl;
  const bool alt = key.modifiers & input::mods::kAlt;
  const auto sel = static_cast<long long>(selected_);
  const auto page = static_cast<long long>(std::max<uint16_t>(page_, 1));
  switch (key.code) {
    case input::KeyCode::Enter:
      // Nothing is selected when no session matches, so the picker stays open.
      if (visible_.empty()) return Continue{};
      return Resume{.id = entries_[visible_[selected_]].id};
    case input::KeyCode::Esc:
      return Exit{};
    case input::KeyCode::Left:
    case input::KeyCode::Right:
      // Without a current folder there is no second scope to switch to.
      if (cwd_) {
        show_all_ = !show_all_;
        refilter();
      }
      return Continue{};
    case input::KeyCode::Up:
      move_to(sel - 1);
      return Continue{};
    case input::KeyCode::Down:
      move_to(sel + 1);
      return Continue{};
    case input::KeyCode::Home:
      move_to(0);
      return Continue{};
    case input::KeyCode::End:
      move_to(static_cast<long long>(visible_.size()) - 1);
      return Continue{};
    case input::KeyCode::PageUp:
      move_to(sel - page);
      return Continue{};
    case input::KeyCode::PageDown:
      move_to(sel + page);
      return Continue{};
    case input::KeyCode::Backspace:
      if (!query_.empty()) {
        // Cuts back to the start of the last character, so that one of several bytes is removed
        // whole.
        query_.resize(dovek_text::floor_char_boundary(query_, query_.size() - 1));
        refilter();
      }
      return Continue{};
    case input::KeyCode::Char:
      if (ctrl && (key.ch == U'c' || key.ch == U'C')) return Exit{};
      // Other Control and Alt combinations are dropped so that they do not end up in the query.
      if (!ctrl && !alt) {
        dovek_text::append_utf8(query_, key.ch);
        refilter();
      }
      return Continue{};
    default:
      return Continue{};
  }
}

// Not const: it stores the page size and may scroll.
void PickerState::render(const Rect& area, Buffer& buffer) {
  if (area.empty()) return;
  const auto& pal = theme::palette();
  const Style grey{.fg = pal.grey};
  const auto row = [&](uint16_t r) { return static_cast<uint16_t>(area.y + r); };
  const uint16_t inner_w = area.width > 1 ? static_cast<uint16_t>(area.width - 1) : 0;
  const auto x1 = static_cast<uint16_t>(area.x + (area.width > 1 ? 1 : 0));
  if (area.height > 0)
    buffer.set_stringn(x1, row(0), "Resume a previous session", inner_w,
                       Style{.fg = pal.accent, .add = modifier::kBold});
  if (area.height > 2) {
    const Style on{.fg = pal.accent, .add = modifier::kBold};
    Line filter({Span{.text = "Filter: ", .style = grey}, Span{.text = "[Cwd]", .style = show_all_ ? grey : on},
                 Span{.text = " ", .style = {}}, Span{.text = "[All]", .style = show_all_ ? on : grey},
                 Span{.text = "  ", .style = {}}});
    if (query_.empty()) filter.spans.push_back(Span{.text = "Type to search", .style = Style{.add = modifier::kDim}});
    else filter.spans.push_back(Span{.text = "Search: " + query_, .style = {}});
    buffer.set_line(x1, row(2), filter, inner_w);
  }
  // Four rows above the list (title, filter and a blank after each) and four from the rule down
  // are taken off: a height of 18 leaves 10 rows.
  const uint16_t list_h = area.height > 8 ? static_cast<uint16_t>(area.height - 8) : 0;
  page_ = list_h;
  // The area may have shrunk since the last key. With the cursor on row 9, top_ at 0 and a new
  // page of 4, top_ becomes 6 and the cursor stays in view.
  if (selected_ >= top_ + std::max<uint16_t>(page_, 1)) top_ = selected_ - std::max<uint16_t>(page_, 1) + 1;
  const uint16_t list_w = area.width > 4 ? static_cast<uint16_t>(area.width - 4) : 0;
  const auto list_x = static_cast<uint16_t>(area.x + std::min<uint16_t>(2, area.width));
  const uint16_t list_y = row(std::min<uint16_t>(4, area.height));
  if (visible_.empty() && list_h > 0) {
    buffer.set_stringn(list_x, list_y,
                       entries_.empty() ? "No saved sessions yet." : "No sessions match the current filter.", list_w,
                       grey);
  }
  for (uint16_t i = 0; i < list_h && top_ + i < visible_.size(); ++i) {
    const size_t v = top_ + i;
    const Entry& e = entries_[visible_[v]];
    const bool sel = v == selected_;
    std::string text = sel ? "\u2192 " : "  ";
    std::string age = age_text(e.updated_at, now_);
    // Padding to 8 lines up the titles; max() keeps a longer age from being cut.
    age.resize(std::max<size_t>(age.size(), 8), ' ');
    text += age;
    const Style st{.fg = sel ? pal.accent : pal.text};
    const auto y = static_cast<uint16_t>(list_y + i);
    const uint16_t end = buffer.set_stringn(list_x, y, text, list_w, st);
    // The marker and the padded age take 10 columns. The test also keeps the unsigned subtraction
    // below from wrapping.
    if (list_w > 11) {
      const std::string title = e.title ? *e.title : "(session " + e.id.substr(0, 8) + ")";
      buffer.set_stringn(end, y, style::truncate_to_width(title, list_w - 11u), list_w - 11u, st);
    }
  }
  if (area.height < 4) return;
  const auto footer_y = static_cast<uint16_t>(area.bottom() - 4);
  // In a low area the footer would cover the header: at height 7 it would start on row 3, above
  // the list's row 4, so it is left out.
  if (footer_y < list_y) return;
  std::string rule;
  for (uint16_t i = 0; i < area.width; ++i) rule += "\u2500";
  buffer.set_stringn(area.x, footer_y, rule, area.width, grey);
  // Counted from 1 for the reader, and "0 / 0" when nothing matches. It is drawn after the rule
  // because it overwrites the rule's right end.
  const std::string pos =
      " " + std::to_string(visible_.empty() ? 0 : selected_ + 1) + " / " + std::to_string(visible_.size()) + " ";
  // The text is plain ASCII, so its byte count is also its width; the test keeps the start column
  // from falling left of the area.
  if (pos.size() <= area.width)
    buffer.set_stringn(static_cast<uint16_t>(area.x + area.width - pos.size()), footer_y, pos, pos.size(), grey);
  buffer.set_stringn(x1, static_cast<uint16_t>(footer_y + 1),
                     "enter resume   esc exit   ctrl+c exit   \u2190/\u2192 filter", inner_w, grey);
  buffer.set_stringn(x1, static_cast<uint16_t>(footer_y + 2), "\u2191/\u2193 browse   pgup/pgdn page   home/end jump",
                     inner_w, grey);
}

}  // namespace dovek_tui::resume_picker
