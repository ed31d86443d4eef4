#pragma once

// Syntax highlighting: one process-wide syntax theme, chosen by name among the built-in themes or
// the user's own .tmTheme files, and code turned into styled lines with it.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/highlight/grammar.h"
#include "dovek-tui/highlight/tm_theme.h"

namespace dovek_tui::highlight {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;
using SyntaxTheme = tm_theme::Theme;

inline constexpr std::array<std::string_view, 32> kBuiltinThemeNames = {
    "1337",
    "ansi",
    "base16",
    "base16-256",
    "base16-eighties-dark",
    "base16-mocha-dark",
    "base16-ocean-dark",
    "base16-ocean-light",
    "catppuccin-frappe",
    "catppuccin-latte",
    "catppuccin-macchiato",
    "catppuccin-mocha",
    "coldark-cold",
    "coldark-dark",
    "dark-neon",
    "dracula",
    "github",
    "gruvbox-dark",
    "gruvbox-light",
    "inspired-github",
    "monokai-extended",
    "monokai-extended-bright",
    "monokai-extended-light",
    "monokai-extended-origin",
    "nord",
    "one-half-dark",
    "one-half-light",
    "solarized-dark",
    "solarized-light",
    "sublime-snazzy",
    "two-dark",
    "zenburn",
};

// "catppuccin-mocha" with the dark colour theme, "catppuccin-latte" with the light one.
std::string_view default_theme_name();
SyntaxTheme default_syntax_theme();

// A built-in theme by its exact name, else `<name>.tmTheme` in `themes_dir` when the name is a
// plain file name and the file a regular file (a link is not followed).
std::optional<SyntaxTheme> load_syntax_theme(std::string_view name,
                                             const std::optional<std::filesystem::path>& themes_dir);

void set_syntax_theme(SyntaxTheme theme);
SyntaxTheme current_syntax_theme();
// Sets the theme for the configured name (or the default) and remembers name and folder; the
// warning when the name could not be loaded.
std::optional<std::string> initialize_syntax_theme(const std::optional<std::string>& name,
                                                   const std::optional<std::filesystem::path>& themes_dir);
void set_configured_syntax_theme(std::string name, std::optional<std::filesystem::path> themes_dir, SyntaxTheme theme);
std::optional<std::string> configured_syntax_theme_name();
// The custom themes' folder the interface was started with.
std::optional<std::filesystem::path> configured_themes_dir();
void restore_configured_syntax_theme();

struct SyntaxThemeEntry {
  std::string name;
  bool custom = false;
  friend bool operator==(const SyntaxThemeEntry&, const SyntaxThemeEntry&) = default;
};
// The built-in names and the loadable custom themes of the folder that do not shadow one,
// sorted by `helpers::name_order`.
std::vector<SyntaxThemeEntry> list_available_syntax_themes(const std::optional<std::filesystem::path>& themes_dir);

// The grammar for a language token: by file extension, else by name, ignoring ASCII case.
const grammar::Grammar* find_grammar(std::string_view token);
// The shell grammar: "bash", then "Bourne Again Shell (bash)", then the extension "sh".
const grammar::Grammar* shell_grammar();

// One highlighted line's spans: each piece's colour (the terminal's own for alpha 1, a palette
// colour for alpha 0) and bold. Nothing when the highlighter fails.
std::optional<std::vector<Span>> highlighted_line_spans(std::string_view line, const grammar::Grammar& grammar,
                                                        grammar::Grammar::State& state, const SyntaxTheme& theme);
// The same with the styler of a run of lines, which keeps what it worked out for the scopes that
// carry from one line to the next.
std::optional<std::vector<Span>> highlighted_line_spans(std::string_view line, const grammar::Grammar& grammar,
                                                        grammar::Grammar::State& state, tm_theme::LinkStyler& styler);

// The code's lines highlighted for the language, with the current theme; nothing without a
// grammar for it or when highlighting fails.
std::optional<std::vector<Line>> highlight_code_to_lines(std::string_view code, std::string_view language);

}  // namespace dovek_tui::highlight
