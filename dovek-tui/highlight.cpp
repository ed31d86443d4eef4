/*
 * Loads syntax themes and grammars, keeps the current theme for the whole process and turns code
 * into coloured spans. The theme, the configured name and the themes folder live in one immutable
 * state behind an atomic pointer: a change publishes a new state, and a reader works on the
 * snapshot it took. Grammars are parsed from the embedded files once, on first use, and then only
 * read. Highlighting finds a grammar, takes one copy of the theme and runs the lines in order
 * through the tokenizer, whose state carries open constructs from one line to the next.
 */
#include "dovek-tui/highlight.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "dovek-tui/helpers.h"
#include "dovek-tui/highlight/data.h"
#include "dovek-tui/highlight/plist.h"
#include "dovek-tui/theme.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::highlight {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Indexed;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Rgb;
using custom_terminal::buffer::Style;

constexpr std::string_view kThemeExtension = ".tmTheme";

std::optional<SyntaxTheme> parse_theme(std::string_view bytes) {
  auto value = plist::parse(bytes);
  if (!value) return std::nullopt;
  return tm_theme::from_plist(*value);
}

// The list is checked first, so an embedded theme missing from kBuiltinThemeNames can't be loaded
// by name. "nord" looks for "nord.tmTheme", case included. A listed name whose file is absent or
// doesn't parse gives nothing, and load_syntax_theme then goes on to the folder.
std::optional<SyntaxTheme> builtin(std::string_view name) {
  if (std::find(kBuiltinThemeNames.begin(), kBuiltinThemeNames.end(), name) == kBuiltinThemeNames.end())
    return std::nullopt;
  const std::string file = std::string(name) + std::string(kThemeExtension);
  for (const auto& f : data::files())
    if (f.name == file) return parse_theme(f.bytes);
  return std::nullopt;
}

// One published configuration, not modified after it is stored. The theme need not be the one
// configured_name stands for: set_syntax_theme replaces the theme alone, and a name that failed to
// load is kept beside the default theme.
struct SyntaxState {
  SyntaxTheme theme;
  std::optional<std::string> configured_name;
  std::optional<std::filesystem::path> themes_dir;
};

// Read by every draw and replaced whole when the theme changes: readers never wait.
std::atomic<std::shared_ptr<const SyntaxState>>& state() {
  // Built on the first call, so the light or dark default is picked at that moment.
  // default_syntax_theme must not call state() itself, since re-entering the initialisation of a
  // local static is undefined behaviour.
  static std::atomic<std::shared_ptr<const SyntaxState>> s{std::make_shared<const SyntaxState>(
      SyntaxState{.theme = default_syntax_theme(), .configured_name = std::nullopt, .themes_dir = std::nullopt})};
  return s;
}

// The returned pointer keeps its state alive after a writer has swapped in another one, so
// references into it hold for as long as the caller keeps the pointer.
std::shared_ptr<const SyntaxState> snapshot() { return state().load(std::memory_order_acquire); }

// A file that fails to parse is left out and the others still load. The vector doesn't change
// after this, which is why the lookups can hand out plain pointers into it.
const std::vector<grammar::Grammar>& grammars() {
  static const std::vector<grammar::Grammar> all = [] {
    std::vector<grammar::Grammar> out;
    for (const auto& f : data::files()) {
      if (!f.name.ends_with(".tmLanguage")) continue;
      if (auto value = plist::parse(f.bytes))
        if (auto g = grammar::Grammar::from_plist(*value)) out.push_back(std::move(*g));
    }
    return out;
  }();
  return all;
}

const grammar::Grammar* by_extension(std::string_view token) {
  const auto& all = grammars();
  // Walks backwards so that, of two grammars claiming the same extension, the later embedded file
  // wins; by_name does the same.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    for (const auto& ext : it->file_types())
      if (dovek_text::iequals_ascii(ext, token)) return &*it;
  return nullptr;
}

const grammar::Grammar* by_name(std::string_view name) {
  const auto& all = grammars();
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (dovek_text::iequals_ascii(it->name(), name)) return &*it;
  return nullptr;
}

// Alpha serves as a marker here, not as transparency. With alpha 0 the red byte is a palette
// index: red 3 gives the named colour 3, red 200 gives Indexed 200. Alpha 1, or no colour, leaves
// the foreground unset, and other alphas give plain RGB.
std::optional<Color> piece_color(const std::optional<tm_theme::Rgba>& c) {
  if (!c || c->a == 1) return std::nullopt;
  if (c->a == 0) {
    if (c->r < 8) return Color{static_cast<Named>(c->r)};
    return Color{Indexed{c->r}};
  }
  return Color{Rgb{c->r, c->g, c->b}};
}

}  // namespace

std::string_view default_theme_name() {
  return theme::theme() == theme::Theme::Light ? "catppuccin-latte" : "catppuccin-mocha";
}

SyntaxTheme default_syntax_theme() {
  if (auto t = builtin(default_theme_name())) return std::move(*t);
  // Reached when the default's own file can't be loaded. It searches by the name written inside
  // each theme, not by file name, and an empty theme is the last resort.
  for (const auto& f : data::files())
    if (auto t = f.name.ends_with(kThemeExtension) ? parse_theme(f.bytes) : std::nullopt;
        t && t->name == "Catppuccin Mocha")
      return std::move(*t);
  return SyntaxTheme{};
}

std::optional<SyntaxTheme> load_syntax_theme(std::string_view name,
                                             const std::optional<std::filesystem::path>& themes_dir) {
  if (auto t = builtin(name)) return t;
  if (!themes_dir) return std::nullopt;
  // Must come before the name is joined to the folder, as the name becomes part of a path.
  if (!dovek_fs::path::validate_path_component(name, "syntax_theme")) return std::nullopt;
  const std::filesystem::path path = *themes_dir / (std::string(name) + std::string(kThemeExtension));
  // Looks at the entry itself, so a link, folder or pipe is turned away before anything is opened.
  auto st = dovek_fs::file::symlink_status(path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  // Theme files are small; a huge one is no theme.
  auto bytes = dovek_fs::file::read_regular_file(path, {.max_bytes = 4 * 1024 * 1024, .follow_links = false});
  if (!bytes) return std::nullopt;
  return parse_theme(*bytes);
}

void set_syntax_theme(SyntaxTheme theme) {
  // The configured name and folder stay as they are, also when a configuration lands meanwhile.
  auto& cell = state();
  auto current = cell.load(std::memory_order_acquire);
  for (;;) {
    auto next = std::make_shared<const SyntaxState>(
        SyntaxState{.theme = theme, .configured_name = current->configured_name, .themes_dir = current->themes_dir});
    // On failure `current` is reloaded with the state that got in first, and the next round copies
    // that state's name and folder. The theme is copied into each attempt, not moved, because the
    // weak exchange may need several.
    if (cell.compare_exchange_weak(current, std::move(next), std::memory_order_acq_rel, std::memory_order_acquire))
      return;
  }
}

SyntaxTheme current_syntax_theme() { return snapshot()->theme; }

std::optional<std::string> initialize_syntax_theme(const std::optional<std::string>& name,
                                                   const std::optional<std::filesystem::path>& themes_dir) {
  std::optional<std::string> warning;
  std::optional<SyntaxTheme> theme;
  if (name) {
    theme = load_syntax_theme(*name, themes_dir);
    if (!theme)
      warning = "syntax theme '" + *name + "' could not be loaded; using " + std::string(default_theme_name());
  }
  if (!theme) theme = default_syntax_theme();
  // The name is stored even when it failed to load, so restore_configured_syntax_theme tries it
  // again later.
  state().store(std::make_shared<const SyntaxState>(
                    SyntaxState{.theme = std::move(*theme), .configured_name = name, .themes_dir = themes_dir}),
                std::memory_order_release);
  return warning;
}

void set_configured_syntax_theme(std::string name, std::optional<std::filesystem::path> themes_dir, SyntaxTheme theme) {
  state().store(
      std::make_shared<const SyntaxState>(SyntaxState{
          .theme = std::move(theme), .configured_name = std::move(name), .themes_dir = std::move(themes_dir)}),
      std::memory_order_release);
}

std::optional<std::string> configured_syntax_theme_name() { return snapshot()->configured_name; }

std::optional<std::filesystem::path> configured_themes_dir() { return snapshot()->themes_dir; }

void restore_configured_syntax_theme() {
  const auto current = snapshot();
  const std::optional<std::string>& name = current->configured_name;
  const std::optional<std::filesystem::path>& dir = current->themes_dir;
  std::optional<SyntaxTheme> theme;
  if (name) theme = load_syntax_theme(*name, dir);
  // Falls back to the default without a warning. Only the theme is replaced; the configured name
  // and folder stay.
  set_syntax_theme(theme ? std::move(*theme) : default_syntax_theme());
}

std::vector<SyntaxThemeEntry> list_available_syntax_themes(const std::optional<std::filesystem::path>& themes_dir) {
  std::vector<SyntaxThemeEntry> out;
  std::set<std::string, std::less<>> listed;
  for (auto n : kBuiltinThemeNames) {
    out.push_back({.name = std::string(n), .custom = false});
    listed.emplace(n);
  }
  if (themes_dir) {
    if (auto reader = dovek_fs::file::DirReader::open(*themes_dir)) {
      for (;;) {
        auto entry = reader->next();
        if (!entry) break;  // a directory that fails part way gives what it gave
        if (!*entry) break;
        const std::string& file = (*entry)->name;
        const size_t dot = file.rfind('.');
        // Compares from the last dot, case included: "my.dark.tmTheme" gives the stem "my.dark",
        // while "x.tmtheme" is skipped.
        if (dot == std::string::npos || std::string_view(file).substr(dot) != kThemeExtension) continue;
        std::string stem = file.substr(0, dot);
        if (!dovek_text::is_valid_utf8(stem) || listed.contains(stem)) continue;
        if (!dovek_fs::path::validate_path_component(stem, "syntax_theme")) continue;
        // Reads and parses the whole file, so a listed custom theme is one that did load at this
        // point.
        if (!load_syntax_theme(stem, themes_dir)) continue;
        listed.insert(stem);
        out.push_back({.name = std::move(stem), .custom = true});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SyntaxThemeEntry& a, const SyntaxThemeEntry& b) {
    return helpers::name_order(a.name, b.name);
  });
  return out;
}

const grammar::Grammar* find_grammar(std::string_view token) {
  if (const auto* g = by_extension(token)) return g;
  return by_name(token);
}

const grammar::Grammar* shell_grammar() {
  if (const auto* g = find_grammar("bash")) return g;
  if (const auto* g = by_name("Bourne Again Shell (bash)")) return g;
  return by_extension("sh");
}

std::optional<std::vector<Span>> highlighted_line_spans(std::string_view line, const grammar::Grammar& grammar,
                                                        grammar::Grammar::State& state, const SyntaxTheme& theme) {
  tm_theme::LinkStyler styler(theme);
  return highlighted_line_spans(line, grammar, state, styler);
}

std::optional<std::vector<Span>> highlighted_line_spans(std::string_view line, const grammar::Grammar& grammar,
                                                        grammar::Grammar::State& state, tm_theme::LinkStyler& styler) {
  // A failure can come after the state has already changed, so a caller shouldn't go on with that
  // state.
  auto tokens = grammar.tokenize_line(line, state);
  if (!tokens) return std::nullopt;
  std::vector<Span> spans;
  for (const auto& t : *tokens) {
    auto piece = styler.style_for(t.scopes);
    Style style{.fg = piece_color(piece.foreground)};
    if (piece.font_style & tm_theme::font::kBold) style.add = modifier::kBold;
    spans.push_back(Span{.text = std::string(line.substr(t.start, t.end - t.start)), .style = style});
  }
  return spans;
}

std::optional<std::vector<Line>> highlight_code_to_lines(std::string_view code, std::string_view language) {
  const grammar::Grammar* g = find_grammar(language);
  if (g == nullptr) return std::nullopt;
  // One copy for the whole run: a theme change meanwhile can't mix two themes in one result.
  const SyntaxTheme theme = current_syntax_theme();
  tm_theme::LinkStyler styler(theme);
  grammar::Grammar::State state;
  std::vector<Line> out;
  size_t pos = 0;
  // A final line feed adds no empty line: "a\r\nb\n" gives "a" and "b". Empty code gives an empty
  // list, not nullopt. A carriage return is dropped only right before a line feed.
  while (pos < code.size()) {
    size_t nl = code.find('\n', pos);
    std::string_view line = code.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto spans = highlighted_line_spans(line, *g, state, styler);
    if (!spans) return std::nullopt;
    out.push_back(Line(std::move(*spans)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace dovek_tui::highlight
