/*
 * Lets the user pick a syntax theme from a filtered list while a code sample shows the highlighted
 * one in use. Keys move the selection or edit the query, and both paths load the selected theme
 * through SyntaxThemes. The theme in force at construction is saved, and both ways out restore it,
 * so a choice leaves here only as a name. Rows are indirect: view_.selected indexes matches_,
 * whose entries index themes_.
 */
#include "dovek-tui/theme_picker.h"

#include <algorithm>

#include "dovek-tui/highlight.h"
#include "dovek-tui/theme.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::theme_picker {

namespace {

namespace input = custom_terminal::input;
using custom_terminal::buffer::Indexed;
using custom_terminal::buffer::Span;

constexpr std::string_view kTitle = "Select Syntax Theme";

std::string default_name() { return theme::theme() == theme::Theme::Light ? "catppuccin-latte" : "catppuccin-mocha"; }

}  // namespace

// Every entry of matches must be a valid index into themes. The selected row is clamped to the
// list: with 3 matches, 7 becomes 2, and with none it is 0.
selection_view::SelectionView build_view(const std::vector<ThemeEntry>& themes, const std::vector<size_t>& matches,
                                         size_t selected, const std::string& query, const std::string& in_effect) {
  selection_view::SelectionView v;
  v.title = query.empty() ? std::string(kTitle) + " \u00b7 custom .tmTheme: ~/.velmora/themes \u00b7 type to filter"
                          : std::string(kTitle) + " \u00b7 filter: " + query;
  for (size_t i : matches)
    v.items.push_back(selection_view::SelectionItem{.label = themes[i].name,
                                                    .description = themes[i].custom ? "(custom)" : "",
                                                    .header = {},
                                                    .current = themes[i].name == in_effect});
  v.boxed = true;
  v.selected = v.items.empty() ? 0 : std::min(selected, v.items.size() - 1);
  return v;
}

// The source is kept by pointer, so it must outlive the picker.
ThemePicker::ThemePicker(SyntaxThemes& source, std::filesystem::path themes_folder,
                         std::optional<std::string> configured)
    : source_(&source), folder_(std::move(themes_folder)) {
  themes_ = source_->list(folder_);
  for (size_t i = 0; i < themes_.size(); ++i) matches_.push_back(i);
  const std::string fallback = default_name();
  const std::string wanted = configured.value_or(fallback);
  auto find = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < themes_.size(); ++i)
      if (themes_[i].name == name) return i;
    return std::nullopt;
  };
  // A configured name that is not listed falls back to the default name, then to the first entry.
  // The index serves as a row too, because matches_ still holds every theme in order.
  const size_t selected = find(wanted).value_or(find(fallback).value_or(0));
  if (selected < themes_.size()) initial_name_ = themes_[selected].name;
  view_ = build_view(themes_, matches_, selected, query_, initial_name_);
  // This must come before any preview, since previews replace the theme that is saved here.
  saved_ = source_->save();
}

// A failed load is ignored and moving on stays possible; with no matches there is nothing to load.
void ThemePicker::preview() {
  if (view_.selected < matches_.size()) (void)source_->load_and_set(themes_[matches_[view_.selected]].name, folder_);
}

// Matches a substring without regard to ASCII case, so "MOCHA" finds "catppuccin-mocha", and an
// empty query keeps every theme. The selection returns to the first row; when nothing matches, the
// last previewed theme stays on.
void ThemePicker::refilter() {
  const std::string q = dovek_text::to_ascii_lower(query_);
  matches_.clear();
  for (size_t i = 0; i < themes_.size(); ++i)
    if (dovek_text::to_ascii_lower(themes_[i].name).find(q) != std::string::npos) matches_.push_back(i);
  view_ = build_view(themes_, matches_, 0, query_, initial_name_);
  if (!matches_.empty()) preview();
}

Outcome ThemePicker::handle_key(const input::Key& key) {
  const bool ctrl = key.modifiers & input::mods::kCtrl;
  const bool alt = key.modifiers & input::mods::kAlt;
  const bool is_char = key.code == input::KeyCode::Char;
  if (key.code == input::KeyCode::Esc || (is_char && ctrl && (key.ch == U'c' || key.ch == U'C'))) {
    source_->restore(*saved_);
    return Cancelled{};
  }
  switch (key.code) {
    case input::KeyCode::Enter:
      // With no matches, Enter keeps the picker open.
      if (view_.selected >= matches_.size()) return Continue{};
      source_->restore(*saved_);
      return Chosen{.name = themes_[matches_[view_.selected]].name};
    case input::KeyCode::Up:
      if (view_.selected > 0) --view_.selected;
      preview();
      return Continue{};
    case input::KeyCode::Down:
      if (view_.selected + 1 < matches_.size()) ++view_.selected;
      preview();
      return Continue{};
    case input::KeyCode::Backspace:
      // Removes a whole code point: "aé" has 3 bytes, and offset 2 falls inside the "é", so the
      // cut moves back to 1. The emptiness check keeps the subtraction from wrapping.
      if (!query_.empty()) query_.resize(dovek_text::floor_char_boundary(query_, query_.size() - 1));
      refilter();
      return Continue{};
    default:
      break;
  }
  if (is_char && !ctrl && !alt) {
    dovek_text::append_utf8(query_, key.ch);
    refilter();
  }
  return Continue{};
}

void ThemePicker::render(const Rect& area, Buffer& buffer) const {
  if (area.empty()) return;
  Rect list = area, preview_area = area;
  // An odd column goes to the sample: 101 columns give 50 to the list and 51 to the sample.
  if (area.width > 87) {
    list.width = static_cast<uint16_t>(area.width / 2);
    preview_area.x = static_cast<uint16_t>(area.x + list.width);
    preview_area.width = static_cast<uint16_t>(area.width - list.width);
  } else {
    // The sample is served first when space is short: at height 3 it takes all 3 rows and the list
    // gets none. The minimum also keeps the subtraction below from going negative.
    const uint16_t rows = std::min<uint16_t>(4, area.height);
    list.height = static_cast<uint16_t>(area.height - rows);
    preview_area.y = static_cast<uint16_t>(area.bottom() - rows);
    preview_area.height = rows;
  }
  view_.render(list, buffer);
  struct Sample {
    const char* marker;
    const char* code;
  };
  static constexpr Sample kSample[] = {{" ", "fn greet(name: &str) -> String {"},
                                       {"-", "    format!(\"Hello, {}!\", name)"},
                                       {"+", "    format!(\"Hello, {name}!\")"},
                                       {" ", "}"}};
  // The code is highlighted as one text, without the diff markers, so the highlighter sees plain
  // Rust.
  std::string code;
  for (const auto& s : kSample) code += std::string(s.code) + "\n";
  const auto highlighted = source_->highlight(code, "rs");
  const bool dark = theme::theme() == theme::Theme::Dark;
  for (uint16_t i = 0; i < 4 && i < preview_area.height; ++i) {
    Line line({Span{.text = std::string(kSample[i].marker) + " ", .style = {}}});
    // Without highlighting for a row, its plain code is shown.
    if (highlighted && i < highlighted->size() && !(*highlighted)[i].spans.empty()) {
      for (const auto& s : (*highlighted)[i].spans) line.spans.push_back(s);
    } else {
      line.spans.push_back(Span{.text = kSample[i].code, .style = {}});
    }
    // These indices equal diff_removed and diff_added in the palettes of theme.cpp; change them
    // together. The background is set after all spans are gathered, so it covers the marker too
    // and leaves foregrounds alone.
    std::optional<custom_terminal::buffer::Color> bg;
    if (i == 1) bg = Indexed{static_cast<uint8_t>(dark ? 52 : 224)};
    if (i == 2) bg = Indexed{static_cast<uint8_t>(dark ? 22 : 194)};
    if (bg)
      for (auto& s : line.spans) s.style.bg = bg;
    buffer.set_line(preview_area.x, preview_area.y + i, line, preview_area.width);
  }
}

namespace {

// Holds no state of its own: it forwards to the highlight functions, and Kept carries a theme
// through the Saved interface.
struct Highlighter final : SyntaxThemes {
  struct Kept final : Saved {
    highlight::SyntaxTheme theme;
    explicit Kept(highlight::SyntaxTheme t) : theme(std::move(t)) {}
  };
  std::vector<ThemeEntry> list(const std::filesystem::path& folder) override {
    std::vector<ThemeEntry> out;
    for (auto& e : highlight::list_available_syntax_themes(folder)) out.push_back({std::move(e.name), e.custom});
    return out;
  }
  bool load_and_set(const std::string& name, const std::filesystem::path& folder) override {
    auto theme = highlight::load_syntax_theme(name, folder);
    // Returning before the set leaves the theme in force untouched when loading fails.
    if (!theme) return false;
    highlight::set_syntax_theme(std::move(*theme));
    return true;
  }
  std::unique_ptr<Saved> save() override { return std::make_unique<Kept>(highlight::current_syntax_theme()); }
  // The cast is valid only for an object that came from this class's save().
  void restore(const Saved& saved) override { highlight::set_syntax_theme(static_cast<const Kept&>(saved).theme); }
  std::optional<std::vector<Line>> highlight(const std::string& code, const std::string& language) override {
    // A name before "::" is not looked up among functions, so this means the namespace and does
    // not call the method itself.
    return highlight::highlight_code_to_lines(code, language);
  }
};

}  // namespace

SyntaxThemes& highlighter_themes() {
  static Highlighter themes;
  return themes;
}

}  // namespace dovek_tui::theme_picker
