/*
 * Runs the highlighter from theme files on disk to coloured spans: loading, listing and falling
 * back between themes, state carried across lines, and agreement between the two ways of styling.
 * The selected theme and the light or dark override are process-wide, so the Highlight fixture
 * sets them before each test and resets them afterwards. Tests that need known colours write
 * kCustomTheme into the fixture's temporary folder and select it by file name.
 */
#include "dovek-tui/highlight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dovek-tui/highlight/data.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/tool_cell/shell_line.h"
#include "testing/temp_home.h"

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Indexed;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Named;
using dovek_tui::custom_terminal::buffer::Rgb;
namespace hl = dovek_tui::highlight;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;

// A small theme: keywords bold red, strings green, comments in palette entry 2, variables
// left to the terminal.
constexpr const char* kCustomTheme = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>name</key><string>Mine &amp; Yours</string>
  <key>settings</key>
  <array>
    <dict><key>settings</key><dict><key>foreground</key><string>#101010</string>
      <key>background</key><string>#fefefe</string></dict></dict>
    <dict><key>scope</key><string>keyword</string>
      <key>settings</key><dict><key>foreground</key><string>#FF0000</string>
      <key>fontStyle</key><string>bold</string></dict></dict>
    <dict><key>scope</key><string>string, constant.numeric</string>
      <key>settings</key><dict><key>foreground</key><string>#00ff00</string></dict></dict>
    <dict><key>scope</key><string>comment</string>
      <key>settings</key><dict><key>foreground</key><string>#02000000</string></dict></dict>
    <dict><key>scope</key><string>variable</string>
      <key>settings</key><dict><key>foreground</key><string>#00000001</string></dict></dict>
  </array>
</dict>
</plist>
)";

// The stream is a temporary, so the file is flushed and closed before the next statement tries to
// load it.
void write(const std::filesystem::path& p, std::string_view text) { std::ofstream(p) << text; }

class Highlight : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dark is forced so that the default theme does not depend on where the test runs; tests of
    // the light default override it again.
    dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
    themes_ = home_.path() / ".velmora" / "themes";
    std::filesystem::create_directories(themes_);
  }
  void TearDown() override {
    (void)hl::initialize_syntax_theme(std::nullopt, std::nullopt);
    dovek_tui::theme::set_override(std::nullopt);
  }
  dovek_testing::TempDir home_;
  std::filesystem::path themes_;
};

TEST_F(Highlight, EveryBuiltInThemeAndTheGrammarLoad) {
  for (auto name : hl::kBuiltinThemeNames) {
    auto t = hl::load_syntax_theme(name, std::nullopt);
    ASSERT_TRUE(t) << name;
    EXPECT_FALSE(t->items.empty()) << name;
  }
  // The default follows the light or dark override at the time of the call, as the second check
  // shows.
  EXPECT_EQ(hl::default_syntax_theme().name, "Catppuccin Mocha");
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  EXPECT_EQ(hl::default_syntax_theme().name, "Catppuccin Latte");
  ASSERT_NE(hl::shell_grammar(), nullptr);
  // Languages are found regardless of case, by short name or by the grammar's full name.
  EXPECT_EQ(hl::find_grammar("SH"), hl::find_grammar("sh"));
  EXPECT_EQ(hl::find_grammar("bourne again shell (BASH)"), hl::shell_grammar());
  EXPECT_EQ(hl::find_grammar("cobol"), nullptr);
  // An unknown language gives no result at all, unlike empty code in a known one, which gives an
  // empty list.
  EXPECT_FALSE(hl::highlight_code_to_lines("x", "cobol"));
  // Unlike language names, theme names are case-sensitive: "nord" loads elsewhere in these tests.
  EXPECT_FALSE(hl::load_syntax_theme("Nord", std::nullopt));
}

TEST_F(Highlight, CustomThemeFromTheHomeFolder) {
  write(themes_ / "mine.tmTheme", kCustomTheme);
  auto warning = hl::initialize_syntax_theme("mine", themes_);
  EXPECT_EQ(warning, std::nullopt);
  // The configured name is the file's stem, while the theme's own name comes from inside the file,
  // with its entity decoded.
  EXPECT_EQ(hl::configured_syntax_theme_name(), "mine");
  EXPECT_EQ(hl::current_syntax_theme().name, "Mine & Yours");

  auto lines = hl::highlight_code_to_lines("if [ \"$x\" ]; then # note\n  echo 'hi' 42\nfi\n", "bash");
  ASSERT_TRUE(lines);
  // The final line break ends the third line and does not start a fourth.
  ASSERT_EQ(lines->size(), 3u);
  // Returns the first span with exactly this text. A missing one is recorded as a failure and an
  // empty span returned, so the remaining checks still run.
  auto find = [&](const Line& l, std::string_view text) {
    for (const auto& s : l.spans)
      if (s.text == text) return s;
    ADD_FAILURE() << "no span " << text;
    return dovek_tui::custom_terminal::buffer::Span{};
  };
  auto kw = find((*lines)[0], "if");
  EXPECT_EQ(kw.style.fg, (Color{Rgb{255, 0, 0}}));
  EXPECT_EQ(kw.style.add, modifier::kBold);
  EXPECT_EQ(find((*lines)[0], "\"").style.fg, (Color{Rgb{0, 255, 0}}));
  // The variable lies inside the string, and its deeper scope wins over the string's green.
  EXPECT_EQ(find((*lines)[0], "x").style.fg, std::nullopt);  // alpha 1: the terminal's colour
  // "#02000000" has alpha 0, so its red byte, 2, is the palette entry, expected here as the named
  // green.
  EXPECT_EQ(find((*lines)[0], " note").style.fg, Color{Named::Green});
  // No item covers the indentation, so it gets the theme's foreground, 0x10 = 16.
  EXPECT_EQ(find((*lines)[1], "  ").style.fg, (Color{Rgb{16, 16, 16}}));
  EXPECT_EQ(find((*lines)[1], "42").style.fg, (Color{Rgb{0, 255, 0}}));
  EXPECT_EQ(find((*lines)[2], "fi").style.add, modifier::kBold);

  // The shell lines of tool cells use the same theme; without highlighting they are plain.
  auto spans = dovek_tui::tool_cell::shell_line_spans("ls -la | wc -l", /*highlight=*/true);
  EXPECT_GT(spans.size(), 1u);
  auto plain = dovek_tui::tool_cell::shell_line_spans("ls -la | wc -l", /*highlight=*/false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].style, dovek_tui::custom_terminal::buffer::Style{});

  // The picker previews another theme; the configured one comes back.
  hl::set_syntax_theme(*hl::load_syntax_theme("nord", std::nullopt));
  EXPECT_EQ(hl::current_syntax_theme().name, "Nord");
  hl::restore_configured_syntax_theme();
  EXPECT_EQ(hl::current_syntax_theme().name, "Mine & Yours");
}

TEST_F(Highlight, NamesThatDoNotLoad) {
  write(themes_ / "mine.tmTheme", kCustomTheme);
  write(themes_ / "bad.tmTheme", "<plist><dict><key>settings</key>");
  write(themes_ / "with.dot.tmTheme", kCustomTheme);
  write(themes_ / "with space.tmTheme", kCustomTheme);
  std::filesystem::create_symlink(themes_ / "mine.tmTheme", themes_ / "linked.tmTheme");
  // Apart from "bad", "absent" and the empty name, these lead to readable theme content, so they
  // must be refused for the name's form or for being a symbolic link.
  for (const char* name : {"bad", "with.dot", "with space", "linked", "absent", "../themes/mine", ""})
    EXPECT_FALSE(hl::load_syntax_theme(name, themes_)) << name;
  // The same content under a plain name loads, which rules out the theme text as the cause of the
  // refusals above.
  EXPECT_TRUE(hl::load_syntax_theme("mine", themes_));
  EXPECT_FALSE(hl::load_syntax_theme("mine", std::nullopt));

  auto warning = hl::initialize_syntax_theme("bad", themes_);
  // The warning gives the fallback's file-style name, not the display name checked on the next
  // line.
  EXPECT_EQ(warning, "syntax theme 'bad' could not be loaded; using catppuccin-mocha");
  EXPECT_EQ(hl::current_syntax_theme().name, "Catppuccin Mocha");
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  EXPECT_EQ(hl::initialize_syntax_theme("absent", themes_),
            "syntax theme 'absent' could not be loaded; using catppuccin-latte");
  // After a failed choice there is nothing custom to restore, so the default for the light
  // override stays.
  hl::restore_configured_syntax_theme();
  EXPECT_EQ(hl::current_syntax_theme().name, "Catppuccin Latte");
}

TEST_F(Highlight, ListingSortsCustomThemesInAndNeverShadowsABuiltIn) {
  write(themes_ / "Zeta.tmTheme", kCustomTheme);
  write(themes_ / "alpha.tmTheme", kCustomTheme);
  write(themes_ / "nord.tmTheme", kCustomTheme);
  write(themes_ / "skip.tmtheme", kCustomTheme);
  write(themes_ / "bad.tmTheme", "not a plist");
  auto list = hl::list_available_syntax_themes(themes_);
  // 32 built-in themes plus "alpha" and "Zeta". The custom "nord" shares a built-in name, "skip"
  // has the extension in the wrong case, and "bad" does not parse.
  ASSERT_EQ(list.size(), 34u);
  EXPECT_EQ(list[0], (hl::SyntaxThemeEntry{"1337", false}));
  EXPECT_EQ(list[1], (hl::SyntaxThemeEntry{"alpha", true}));
  EXPECT_EQ(list[2], (hl::SyntaxThemeEntry{"ansi", false}));
  // Sorting ignores case: by byte value "Zeta" would come before "alpha" instead of after
  // "zenburn".
  EXPECT_EQ(list.back(), (hl::SyntaxThemeEntry{"Zeta", true}));
  EXPECT_EQ(list[list.size() - 2].name, "zenburn");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& e) { return e.name == "nord"; }), 1);
  // The built-in theme also wins on loading; the custom file would be named "Mine & Yours".
  EXPECT_EQ(hl::load_syntax_theme("nord", themes_)->name, "Nord");
  // A missing folder is no error and leaves just the built-in themes.
  EXPECT_EQ(hl::list_available_syntax_themes(home_.path() / "absent").size(), 32u);
}

TEST_F(Highlight, StateCarriesAcrossLines) {
  // A here-document and a quoted string that span lines keep their scopes until they close.
  write(themes_ / "mine.tmTheme", kCustomTheme);
  ASSERT_EQ(hl::initialize_syntax_theme("mine", themes_), std::nullopt);
  auto lines = hl::highlight_code_to_lines("cat <<EOF\nif not code\nEOF\necho \"a\nb\" if\n", "sh");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 5u);
  const Color green{Rgb{0, 255, 0}}, red{Rgb{255, 0, 0}};
  // The body contains "if", which would be split off as a keyword if the here-document's state
  // were lost between lines.
  ASSERT_EQ((*lines)[1].spans.size(), 1u);
  EXPECT_NE((*lines)[1].spans[0].style.fg, red);  // heredoc body: no keyword
  EXPECT_EQ((*lines)[4].spans[0].text, "b");
  // Nothing on this line opens a string before "b", so green can only come from the state carried
  // over.
  EXPECT_EQ((*lines)[4].spans[0].style.fg, green);
  EXPECT_EQ((*lines)[4].spans.back().text, "if");
  EXPECT_EQ((*lines)[4].spans.back().style.fg, red);
  // Empty code succeeds with no lines, not with one blank line.
  EXPECT_EQ(hl::highlight_code_to_lines("", "sh"), std::vector<Line>{});
}

TEST_F(Highlight, AStringLeftOpenOverALongLineOfVariables) {
  // A string that closes, then one that stays open past thousands of variables and closes on the
  // next line: each keeps its own end.
  write(themes_ / "mine.tmTheme", kCustomTheme);
  ASSERT_EQ(hl::initialize_syntax_theme("mine", themes_), std::nullopt);
  // The first string closes before "if"; the second is still open when the line ends.
  std::string code = "echo \"$a\" if \"";
  for (int i = 0; i < 3000; ++i) code += "$v x ";
  code += "\nx\" if\n";
  auto lines = hl::highlight_code_to_lines(code, "bash");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  const Color green{Rgb{0, 255, 0}}, red{Rgb{255, 0, 0}};
  const auto& first = (*lines)[0].spans;
  auto keyword = std::find_if(first.begin(), first.end(), [](const auto& s) { return s.text == "if"; });
  ASSERT_NE(keyword, first.end());
  EXPECT_EQ(keyword->style.fg, red);
  size_t plain = 0;
  // Starting after the keyword leaves out the first string. Each round of the loop adds one " x "
  // between variables, hence 3000 in total.
  for (auto it = keyword + 1; it != first.end(); ++it)
    if (it->text == " x ") {
      ++plain;
      EXPECT_EQ(it->style.fg, green);
    }
  EXPECT_EQ(plain, 3000u);
  const auto& second = (*lines)[1].spans;
  EXPECT_EQ(second.front().text, "x");
  EXPECT_EQ(second.front().style.fg, green);
  EXPECT_EQ(second.back().text, "if");
  // The keyword turns red again only if the quote on this line closed the carried string.
  EXPECT_EQ(second.back().style.fg, red);
}

TEST_F(Highlight, PaletteThemesUseTerminalColours) {
  hl::set_syntax_theme(*hl::load_syntax_theme("base16-256", std::nullopt));
  auto lines = hl::highlight_code_to_lines("echo 42 # c", "bash");
  ASSERT_TRUE(lines);
  const auto& spans = (*lines)[0].spans;
  EXPECT_EQ(spans[0].text, "echo");
  // The palette number must come through as an indexed colour instead of being turned into RGB.
  EXPECT_EQ(spans[0].style.fg, Color{Indexed{17}});
  EXPECT_EQ(spans[2].text, "42");
  EXPECT_EQ(spans[2].style.fg, Color{Indexed{16}});
  EXPECT_EQ(spans[1].style.fg, std::nullopt);
}

TEST_F(Highlight, StylesOfSharedScopesAreThoseOfTheWholeStack) {
  // Every piece styled from its shared scopes gets what the theme gives its whole list of scopes,
  // nested past the depth where scores stop growing, with captures, across lines.
  std::string deep = "echo ";
  // 25 nested levels go past depth 19, where the shift in the scores is capped, so the shared top
  // place is compared as well.
  for (int i = 0; i < 25; ++i) deep += "$(if \"$x\" ";
  for (int i = 0; i < 25; ++i) deep += "'q' 42)";
  const std::vector<std::string> lines = {"rg -n \"TODO\" --glob '!*.lock' src/ | head -n 20 && echo \"done: $n\" # c",
                                          "cat <<EOF",
                                          "body $(x)",
                                          "EOF",
                                          "echo $((1 + $y)) `date` ${v}",
                                          deep};
  const auto* grammar = hl::shell_grammar();
  ASSERT_NE(grammar, nullptr);
  size_t pieces = 0;
  for (auto name : hl::kBuiltinThemeNames) {
    auto theme = hl::load_syntax_theme(name, std::nullopt);
    ASSERT_TRUE(theme) << name;
    // The styler's rows hold scores for one theme's selectors, so each theme needs its own. The
    // state starts afresh too, since the here-document in lines relies on being read in order from
    // the top.
    hl::tm_theme::LinkStyler styler(*theme);
    hl::grammar::Grammar::State state;
    for (const auto& line : lines) {
      auto tokens = grammar->tokenize_line(line, state);
      ASSERT_TRUE(tokens) << line;
      for (const auto& t : *tokens) {
        ++pieces;
        // The right side rebuilds the full list of names and scores it from scratch, which makes
        // it the reference for the cached rows.
        EXPECT_EQ(styler.style_for(t.scopes), theme->style_for(hl::scope_names(t.scopes)))
            << name << ": " << line.substr(t.start, t.end - t.start);
      }
    }
  }
  // Guards against passing on almost nothing: 32 themes must average more than 100 pieces each.
  EXPECT_GT(pieces, 32u * 100);
}

TEST_F(Highlight, DeeplyNestedSubstitutions) {
  // Twenty thousand substitutions inside one another: the innermost keyword and every closing
  // parenthesis keep their styles.
  write(themes_ / "mine.tmTheme", kCustomTheme);
  ASSERT_EQ(hl::initialize_syntax_theme("mine", themes_), std::nullopt);
  // Deep enough that recursion per nesting level, for instance when a chain of scope links is
  // released, could exhaust the stack.
  constexpr int kDepth = 20000;
  std::string code;
  for (int i = 0; i < kDepth; ++i) code += "$(";
  code += "if";
  for (int i = 0; i < kDepth; ++i) code += ")";
  auto lines = hl::highlight_code_to_lines(code, "bash");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  const auto& spans = (*lines)[0].spans;
  // Each "$(" and each ")" is one span and "if" is one more, 40001 in all, which puts the keyword
  // at index kDepth.
  ASSERT_EQ(spans.size(), 2u * kDepth + 1);
  EXPECT_EQ(spans[kDepth].text, "if");
  EXPECT_EQ(spans[kDepth].style.fg, (Color{Rgb{255, 0, 0}}));
  std::string rebuilt;
  for (const auto& s : spans) rebuilt += s.text;
  EXPECT_EQ(rebuilt, code);
  // Compares with the first closing parenthesis, and asserts so that a mismatch stops the loop
  // instead of reporting thousands of failures.
  for (size_t i = kDepth + 1; i < spans.size(); ++i) ASSERT_EQ(spans[i].style, spans[kDepth + 1].style) << i;
}

}  // namespace

}  // namespace dovek_tui
