/*
 * Draws the memory dialog and turns its keys into outcomes. The state holds the loaded data, the
 * current view, a cursor and a preview offset; keys move within a view, switch it through go() or
 * return an outcome for the caller to perform. New data comes back through refresh(), which keeps
 * the view, or finish_action(), which replaces it with a result message. home_actions() and
 * recent_entries() supply the row order for drawing, cursor limits and selection alike, so the
 * cursor means the same row in all three.
 */
#include "dovek-tui/memory_dialog.h"

#include <algorithm>
#include <vector>

#include "dovek-tui/style.h"
#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::memory_dialog {

namespace {

// The sum is taken in 32 bits and capped at 65535, so a row or column past the 16-bit range stays
// at the edge instead of wrapping round to the top or left.
uint16_t saturating_add(uint16_t a, uint32_t b) { return static_cast<uint16_t>(std::min<uint32_t>(a + b, 65535)); }

// Line feeds end lines; a carriage return before one goes with it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The pieces are views into `text`, which must outlive them. Blank lines inside the text are
  // kept, but a final line feed adds none: "one\ntwo\n" gives two lines.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace

void render_line_at(Buffer& buffer, const Rect& area, uint16_t row, const Line& line) {
  if (row >= area.bottom()) return;
  uint16_t width = static_cast<uint16_t>(std::min<uint32_t>(area.width, 65535u - area.x));
  uint16_t x = area.x;
  if (line.alignment && *line.alignment != custom_terminal::buffer::Alignment::Left) {
    size_t w = line.width();
    // A line that fills the area starts at the left edge whatever its alignment. With width 8 and
    // a line of 3, room is 5: centring shifts it by 2, right alignment by 5.
    if (w < width) {
      size_t room = width - w;
      x = saturating_add(
          x, static_cast<uint32_t>(*line.alignment == custom_terminal::buffer::Alignment::Center ? room / 2 : room));
    }
  }
  buffer.set_line(x, row, line, static_cast<uint16_t>(width - (x - area.x)));
}

void render_dialog_text(const Rect& area, Buffer& buffer, std::string_view title, std::string_view body,
                        std::string_view footer) {
  using custom_terminal::buffer::Span;
  using custom_terminal::buffer::Style;
  render_line_at(
      buffer, area, area.y,
      Line({Span{.text = std::string(title), .style = Style{.add = custom_terminal::buffer::modifier::kBold}}}));
  auto lines = split_lines(body);
  // The top and bottom rows belong to the title and footer, so a height of 5 leaves 3 body rows.
  // Testing for 2 first keeps the unsigned subtraction from wrapping on smaller areas.
  size_t shown = area.height >= 2 ? std::min<size_t>(lines.size(), area.height - 2u) : 0;
  for (size_t i = 0; i < shown; ++i)
    render_line_at(buffer, area, saturating_add(area.y, static_cast<uint32_t>(i + 1)), Line::raw(lines[i]));
  if (area.height >= 1) {
    Style muted{.fg = theme::palette().muted};
    render_line_at(buffer, area, saturating_add(area.y, area.height - 1u),
                   Line({Span{.text = std::string(footer), .style = muted}}));
  }
}

}  // namespace dovek_tui::memory_dialog

namespace dovek_tui::memory_dialog {

namespace {

using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
using custom_terminal::input::Key;
using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;

std::string_view on_off(bool on) { return on ? "on" : "off"; }
std::string_view scope_word(bool project) { return project ? "project" : "global"; }

bool typed(const Key& key, char32_t c) { return key.code == KeyCode::Char && key.ch == c; }

// A list of selectable lines above the footer, scrolled so that the cursor stays visible.
void render_list(const Rect& inner, Buffer& buffer, const std::vector<std::string>& items, size_t cursor,
                 std::string_view footer) {
  // The scroll offset isn't stored but derived from the cursor. With height 5 there are 4 list
  // rows; cursor 6 gives first = 3, so items 3 to 6 show and the cursor sits on the last row.
  const size_t visible = inner.height > 1 ? inner.height - 1u : 0;
  const size_t first = visible != 0 && cursor >= visible ? cursor - (visible - 1) : 0;
  for (size_t k = 0; k < visible && first + k < items.size(); ++k)
    style::menu_row(buffer,
                    Rect{.x = inner.x, .y = static_cast<uint16_t>(inner.y + k), .width = inner.width, .height = 1},
                    first + k == cursor, items[first + k]);
  if (inner.height >= 1)
    render_line_at(buffer, inner, static_cast<uint16_t>(inner.bottom() - 1),
                   Line({Span{.text = std::string(footer), .style = Style{.fg = theme::palette().muted}}}));
}

}  // namespace

std::vector<std::string> confirm_lines(std::string_view body, uint16_t width) {
  const size_t limit = width < 2 ? 1 : width;
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t nl = body.find('\n', start);
    const auto line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string current;
    size_t used = 0;
    bool any = false;
    for (size_t i = 0; i < line.size();) {
      const auto d = dovek_text::decode(line, i);
      // A carriage return becomes a visible one-column symbol. Below, negative widths count as 0,
      // since converting them to size_t would make them huge.
      std::string ch = d.c == U'\r' ? std::string("\u240d") : std::string(line.substr(i, d.len));
      const size_t w = d.c == U'\r' ? 1 : static_cast<size_t>(std::max(0, text::char_width(d.c)));
      // `any` keeps a first character wider than the limit from leaving an empty row before it.
      // With limit 3, "ab" uses 2 columns and a two-column character would make 4, so it starts
      // the next row.
      if (used + w > limit && any) {
        out.push_back(std::move(current));
        current.clear();
        used = 0;
      }
      current += ch;
      used += w;
      any = true;
      i += d.len;
    }
    // Runs for empty lines too: an empty body yields one empty row, and a body ending in a line
    // feed gets a last empty row, unlike in split_lines.
    out.push_back(std::move(current));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// view_ starts as Home because that is the first alternative of MemoryView; reordering the variant
// would change where the dialog opens.
MemoryDialogState::MemoryDialogState(MemoryData data) : data_(std::move(data)) {}

std::expected<MemoryDialogState, std::string> MemoryDialogState::open(MemorySource& source) {
  auto data = source.load();
  if (!data) return std::unexpected(std::move(data.error()));
  return MemoryDialogState(std::move(*data));
}

MemoryDialogState MemoryDialogState::remember(MemoryData data, bool project, std::string text) {
  MemoryDialogState s(std::move(data));
  std::string title = "Remember in " + std::string(scope_word(project)) + " memory?";
  // The text goes in twice: as the body the user previews and inside the action that Enter hands
  // back, so both start from the same string.
  s.view_ = view::Confirm{std::move(title), text, action::Remember{text, project}};
  return s;
}

MemoryDialogState MemoryDialogState::forget(MemoryData data, std::vector<ForgetMatch> matches) {
  MemoryDialogState s(std::move(data));
  s.view_ = view::ForgetMatches{std::move(matches)};
  return s;
}

// The order here is the row order on screen, and enter() looks the cursor up in the same list.
// There are 8 entries with a project and 6 without.
std::vector<HomeAction> MemoryDialogState::home_actions() const {
  using H = HomeAction;
  const bool p = data_.project.has_value();
  std::vector<H> out{H::GlobalMemory};
  if (p) out.push_back(H::ProjectMemory);
  out.insert(out.end(), {H::RecentMemories, H::Status, H::UseMemories, H::GenerateMemories, H::ResetGlobal});
  if (p) out.push_back(H::ResetProject);
  return out;
}

// Global entries come first: with 2 of them and 1 project entry, index 2 is the project's.
std::vector<std::string> MemoryDialogState::recent_entries() const {
  std::vector<std::string> out = data_.global.recent;
  if (data_.project) out.insert(out.end(), data_.project->recent.begin(), data_.project->recent.end());
  return out;
}

// Backs both the copy and the edit key. Nothing comes back for views without a file, an empty
// recent list, or a project page when the data has no project.
std::optional<std::string> MemoryDialogState::selected_path() const {
  if (const auto* f = std::get_if<view::File>(&view_)) {
    if (!f->project) return data_.global.path;
    if (data_.project) return data_.project->path;
    return std::nullopt;
  }
  if (std::holds_alternative<view::Recent>(view_)) {
    auto entries = recent_entries();
    if (cursor_ < entries.size()) return entries[cursor_];
  }
  return std::nullopt;
}

// An upper bound for the cursor, not proof that a row exists: an empty list gives 0 too. Code that
// reads the row must still compare the cursor with the size.
size_t MemoryDialogState::last_index() const {
  auto last = [](size_t n) { return n == 0 ? size_t{0} : n - 1; };
  if (std::holds_alternative<view::Home>(view_)) return last(home_actions().size());
  if (std::holds_alternative<view::Recent>(view_)) return last(recent_entries().size());
  if (const auto* m = std::get_if<view::ForgetMatches>(&view_)) return last(m->matches.size());
  return 0;
}

// Resets both positions so that those of the old view aren't applied to the new one. Pointers
// taken from view_ with get_if are invalid afterwards.
void MemoryDialogState::go(MemoryView view) {
  view_ = std::move(view);
  cursor_ = 0;
  preview_scroll_ = 0;
}

void MemoryDialogState::refresh(MemoryData data) {
  data_ = std::move(data);
  // Must follow the assignment, since last_index() counts rows in the new data. On Home, cursor 7
  // drops to 5 when the project disappears.
  cursor_ = std::min(cursor_, last_index());
}

void MemoryDialogState::finish_action(std::expected<MemoryData, std::string> result) {
  if (result) {
    // Only success replaces the data; a failure keeps the old data and shows its error text.
    data_ = std::move(*result);
    go(view::Result{"Done"});
  } else {
    go(view::Result{std::move(result.error())});
  }
}

MemoryDialogOutcome MemoryDialogState::enter() {
  using H = HomeAction;
  if (std::holds_alternative<view::Home>(view_)) {
    const auto actions = home_actions();
    if (cursor_ >= actions.size()) return outcome::Nothing{};
    switch (actions[cursor_]) {
      case H::GlobalMemory:
        go(view::File{false});
        break;
      case H::ProjectMemory:
        go(view::File{true});
        break;
      case H::RecentMemories:
        go(view::Recent{});
        break;
      case H::Status:
        go(view::Status{});
        break;
      case H::UseMemories:
        // Carries the opposite of the present value but leaves data_ alone, so the row shows the
        // old setting until the caller supplies new data.
        return outcome::SetUseMemories{!data_.use_memories};
      case H::GenerateMemories:
        return outcome::SetGenerateMemories{!data_.generate_memories};
      case H::ResetGlobal:
      case H::ResetProject: {
        const bool project = actions[cursor_] == H::ResetProject;
        go(view::Confirm{"Reset all " + std::string(scope_word(project)) + " memory?",
                         "This removes curated memory and unconsolidated raw candidates.", action::Reset{project}});
        break;
      }
    }
    return outcome::Nothing{};
  }
  if (const auto* m = std::get_if<view::ForgetMatches>(&view_)) {
    if (cursor_ >= m->matches.size()) return outcome::Nothing{};
    const ForgetMatch match = m->matches[cursor_];
    go(view::Confirm{"Forget " + match.path + ":" + std::to_string(match.line) + "?", match.text,
                     action::Forget{match.path, match.text}});
    return outcome::Nothing{};
  }
  // The view stays on the confirmation until finish_action() reports how the action went.
  if (const auto* c = std::get_if<view::Confirm>(&view_)) return outcome::Run{c->action};
  go(view::Home{});
  return outcome::Nothing{};
}

MemoryDialogOutcome MemoryDialogState::handle_key(const Key& key) {
  const bool ctrl = (key.modifiers & mods::kCtrl) != 0;
  // Ctrl+C has to be tested before plain c, because typed() ignores modifiers and the copy branch
  // would otherwise take it. It closes the dialog from every view.
  if (typed(key, U'c') && ctrl) return outcome::Close{};
  if (typed(key, U'o') && ctrl) {
    if (auto path = selected_path()) return outcome::EditFile{std::move(*path)};
    return outcome::Nothing{};
  }
  if (typed(key, U'c')) {
    if (auto path = selected_path()) return outcome::CopyPath{std::move(*path)};
    return outcome::Nothing{};
  }
  if (key.code == KeyCode::Esc || key.code == KeyCode::Left) {
    if (std::holds_alternative<view::Home>(view_)) return outcome::Close{};
    go(view::Home{});
    return outcome::Nothing{};
  }
  const auto* confirm = std::get_if<view::Confirm>(&view_);
  if (key.code == KeyCode::Up || key.code == KeyCode::PageUp || typed(key, U'k')) {
    // The same keys drive the preview offset on a confirmation and the cursor elsewhere. Page keys
    // also move by one step.
    size_t& v = confirm ? preview_scroll_ : cursor_;
    if (v > 0) --v;
    return outcome::Nothing{};
  }
  if (key.code == KeyCode::Down || key.code == KeyCode::PageDown || typed(key, U'j')) {
    // The drawing width isn't known here, so the body's character count serves as a generous
    // limit; render() narrows the offset to the real last page.
    if (confirm) preview_scroll_ = std::min(preview_scroll_ + 1, dovek_text::char_count(confirm->body));
    else cursor_ = std::min(cursor_ + 1, last_index());
    return outcome::Nothing{};
  }
  if (key.code == KeyCode::Enter || key.code == KeyCode::Right) return enter();
  return outcome::Nothing{};
}

void MemoryDialogState::render(const Rect& area, Buffer& buffer) const {
  if (area.empty()) return;
  const Rect inner = style::menu_dialog_block({Span{.text = " Memory ", .style = {}}}).render(buffer, area);
  if (inner.empty()) return;
  constexpr std::string_view kFileFooter = "ctrl+o edit | c copy path | esc back";
  using H = HomeAction;
  if (std::holds_alternative<view::Home>(view_)) {
    std::vector<std::string> labels;
    for (auto a : home_actions()) {
      switch (a) {
        case H::GlobalMemory:
          labels.emplace_back("Global memory");
          break;
        case H::ProjectMemory:
          labels.emplace_back("Project memory");
          break;
        case H::RecentMemories:
          labels.push_back("Recent memories (" + std::to_string(recent_entries().size()) + ")");
          break;
        case H::Status:
          labels.emplace_back("Status");
          break;
        case H::UseMemories:
          labels.push_back("Use memories: " + std::string(on_off(data_.use_memories)));
          break;
        case H::GenerateMemories:
          labels.push_back("Generate memories: " + std::string(on_off(data_.generate_memories)));
          break;
        case H::ResetGlobal:
          labels.emplace_back("Reset global memory");
          break;
        case H::ResetProject:
          labels.emplace_back("Reset project memory");
          break;
      }
    }
    render_list(inner, buffer, labels, cursor_, "enter select | esc close");
  } else if (const auto* f = std::get_if<view::File>(&view_)) {
    const MemoryScope* scope = f->project ? (data_.project ? &*data_.project : nullptr) : &data_.global;
    if (!scope) render_dialog_text(inner, buffer, "Project memory", "Unavailable", "esc back");
    else render_dialog_text(inner, buffer, scope->path, scope->text.empty() ? "(empty)" : scope->text, kFileFooter);
  } else if (std::holds_alternative<view::Recent>(view_)) {
    const auto entries = recent_entries();
    if (entries.empty()) render_dialog_text(inner, buffer, "Recent memories", "(none)", "esc back");
    else render_list(inner, buffer, entries, cursor_, kFileFooter);
  } else if (std::holds_alternative<view::Status>(view_)) {
    const std::string text = "Use memories: " + std::string(on_off(data_.use_memories)) +
                             "\nGenerate memories: " + std::string(on_off(data_.generate_memories)) +
                             "\nExplicit writes: " + (data_.explicit_writes ? "available" : "disabled by --no-memory") +
                             "\nProject scope: " + (data_.project ? "available" : "unavailable");
    render_dialog_text(inner, buffer, "Status", text, "esc back");
  } else if (const auto* m = std::get_if<view::ForgetMatches>(&view_)) {
    if (m->matches.empty()) {
      render_dialog_text(inner, buffer, "Forget", "No matching memories", "esc close");
    } else {
      std::vector<std::string> lines;
      for (const auto& match : m->matches) {
        std::string preview;
        // A match has one row, so the lines of its preview are joined by spaces: "first\nline"
        // becomes "first line".
        for (auto piece : split_lines(match.preview)) preview += (preview.empty() ? "" : " ") + std::string(piece);
        lines.push_back(match.path + ":" + std::to_string(match.line) + "  " + preview);
      }
      render_list(inner, buffer, lines, cursor_, "enter select | esc close");
    }
  } else if (const auto* c = std::get_if<view::Confirm>(&view_)) {
    render_line_at(buffer, inner, inner.y,
                   Line({Span{.text = c->title, .style = Style{.add = custom_terminal::buffer::modifier::kBold}}}));
    const auto lines = confirm_lines(c->body, inner.width);
    const size_t visible = inner.height > 2 ? inner.height - 2u : 0;
    // The offset is cut to the last full page. With 3 wrapped rows and 1 visible, top is 2, so a
    // stored offset of 12 still draws the third row.
    const size_t top = lines.size() > visible ? lines.size() - visible : 0;
    const size_t first = std::min(preview_scroll_, top);
    for (size_t k = 0; k < visible && first + k < lines.size(); ++k)
      render_line_at(buffer, inner, static_cast<uint16_t>(inner.y + 1 + k), Line::raw(lines[first + k]));
    if (inner.height >= 2)
      render_line_at(buffer, inner, static_cast<uint16_t>(inner.bottom() - 1),
                     Line({Span{.text = "up/down preview | enter confirm | esc cancel",
                                .style = Style{.fg = theme::palette().muted}}}));
  } else {
    // Result is the one alternative left; std::get throws if a view type is added to the variant
    // without a branch above.
    render_dialog_text(inner, buffer, "Memory", std::get<view::Result>(view_).message, "enter or esc back");
  }
}

}  // namespace dovek_tui::memory_dialog
