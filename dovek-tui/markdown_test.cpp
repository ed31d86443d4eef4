/*
 * Checks the markdown renderer by turning styled lines into short strings and comparing those with
 * tables. Single lines go through describe, which keeps colours and modifiers as letters, while
 * the page layout test goes through layout and plain, which drop styling. A MarkdownState carries
 * list levels and open fences from one line to the next, so the rows of a table that share one
 * state must stay in order. The fixture fixes the theme, since expected colours depend on it.
 */
#include "dovek-tui/markdown.h"

#include <gtest/gtest.h>

#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/markdown_table.h"
#include "dovek-tui/theme.h"

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Indexed;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Named;
using dovek_tui::custom_terminal::buffer::Rgb;
using dovek_tui::custom_terminal::buffer::Style;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace md = dovek_tui::markdown;

// A line as tags and quoted span texts: a accent, c cyan, g link grey (foreground); b bold,
// d dim, i italic, u underlined, x crossed out; "F:" in front for the code-fence shade.
std::string describe(const Line& line) {
  std::string out;
  if (line.style.bg == Color{md::code_fence_background()}) out += "F:";
  for (const auto& s : line.spans) {
    if (!out.empty() && out != "F:") out += ' ';
    // The span style is laid over the line style before tagging, so a colour or modifier set on
    // the whole line shows up in the tags of its spans.
    const Style st = line.style.patch(s.style);
    // Tags come out in a fixed order, colour first and then b, d, i, u, x. A bold cyan span
    // therefore reads cb"x", and expected strings must use the same order.
    if (st.fg == Color{md::accent()}) out += 'a';
    if (st.fg == Color{Named::Cyan}) out += 'c';
    if (st.fg == Color{md::link_destination_color()}) out += 'g';
    if (st.add & modifier::kBold) out += 'b';
    if (st.add & modifier::kDim) out += 'd';
    if (st.add & modifier::kItalic) out += 'i';
    if (st.add & modifier::kUnderlined) out += 'u';
    if (st.add & modifier::kCrossedOut) out += 'x';
    out += '"' + s.text + '"';
  }
  return out;
}

std::string plain(const Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

// Pins the dark theme for each test and removes the override afterwards, so a test that switches
// to the light theme does not affect the ones that run after it.
class Markdown : public ::testing::Test {
 protected:
  void SetUp() override { dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark); }
  void TearDown() override { dovek_tui::theme::set_override(std::nullopt); }
};

// Row order is part of the test. "  * nested" gets four spaces because "- top" came before it,
// while "  - after reset" gets none because the paragraph above it ended the list.
TEST_F(Markdown, ReplyLinesInOrderTable) {
  // One reply, line by line, through one state: the list levels, the fence and the resets carry.
  struct Case {
    const char* line;
    const char* rendered;
  } cases[] = {
      {"# Title with `code`", R"(ab"Title with " ab"code")"},
      {"   ### indented heading", R"(ab"indented heading")"},
      {"####### seven", R"("####### seven")"},
      {"#hashtag", R"("#hashtag")"},
      {"#\tTab after the hashes", R"(ab"Tab after the hashes")"},
      {"  ##\t`tabbed` code", R"(ab"tabbed" ab" code")"},
      {"###", ""},
      {"---", ""},
      {"- top", R"(d"- " "top")"},
      {"  * nested **bold `x`**", R"(d"    * " "nested " b"bold " cb"x")"},
      {"", ""},
      {"+ top again", R"(d"+ " "top again")"},
      {"10) ten", R"(d"10) " "ten")"},
      {"3.not a list", R"("3.not a list")"},
      {"paragraph", R"("paragraph")"},
      {"  - after reset", R"(d"- " "after reset")"},
      {"> quoted *it*", R"(d"▍ " "quoted " i"it")"},
      {"2 > 1", R"("2 > 1")"},
      {"~~gone~~ and _em_", R"(x"gone" " and " i"em")"},
      {"see [docs](https://x.dev/a) now", R"~("see " au"docs" gd" (https://x.dev/a)" " now")~"},
      {"<https://x.dev>", R"~(au"https://x.dev" gd" (https://x.dev)")~"},
      {"<b>tag</b>", R"("tag")"},
      {"<div>", ""},
      {"~~~", ""},
      {"~~~ tildes open no fence", ""},
      {"```rust title", R"(d"```rust title")"},
      {"let a = *b*;", R"(F:"let a = *b*;")"},
      {"# not a heading", R"(F:"# not a heading")"},
      {"  ```", R"(d"  ```")"},
      {"after", R"("after")"},
  };
  // Declared outside the loop so that state survives between rows; with a fresh state per row, "#
  // not a heading" would no longer be inside the open fence.
  md::MarkdownState state;
  for (const auto& c : cases) EXPECT_EQ(describe(md::render_assistant_line(c.line, state)), c.rendered) << c.line;
}

// Lines of plain text come back whole in one unstyled span, their punctuation and inner spaces
// as they were; beside them, the nearest lines that are markup.
TEST_F(Markdown, PlainLinesTable) {
  struct Case {
    const char* line;
    const char* rendered;
  } cases[] = {
      {"Line 00001 of the long answer.", R"("Line 00001 of the long answer.")"},
      {"It works (mostly): 50% + 2 = 52; why? \"yes\" isn't a/b - c @d #e $f ^g {h}",
       R"("It works (mostly): 50% + 2 = 52; why? "yes" isn't a/b - c @d #e $f ^g {h}")"},
      {"two  spaces  inside", R"("two  spaces  inside")"},
      {"a - b -- c --- d ... e", R"("a - b -- c --- d ... e")"},
      {"x", R"("x")"},
      {"An *emphasis* here", R"("An " i"emphasis" " here")"},
      {"Escaped \\*star", R"("Escaped *star")"},
      {"Tom & Jerry &amp; co", R"("Tom & Jerry & co")"},
      {"a ~~b~~", R"("a " x"b")"},
      {"1. listed", R"(d"1. " "listed")"},
  };
  md::MarkdownState state;
  for (const auto& c : cases) EXPECT_EQ(describe(md::render_assistant_line(c.line, state)), c.rendered) << c.line;
  // A line still being received goes through a separate entry point, yet plain text must give the
  // same single unstyled span as a finished line.
  EXPECT_EQ(describe(md::render_partial_line("Half a li", state)), R"("Half a li")");
}

TEST_F(Markdown, LinkDestinationsTable) {
  struct Case {
    const char* destination;
    // Without a working directory there is nothing to shorten against, so those rows test slash
    // and percent handling alone.
    std::optional<std::string> cwd;
    const char* shown;
  } cases[] = {
      {"/work/repo/src/main.cpp", "/work/repo/", "src/main.cpp"},
      {"/work/repo/src/main.cpp", "/work/repo", "src/main.cpp"},
      {"/work/other/x", "/work/repo", "/work/other/x"},
      {"./my%20file.md", std::nullopt, "./my file.md"},
      {"C:\\Users\\me\\a.txt", std::nullopt, "C:/Users/me/a.txt"},
      {"https://example.com/a%20b", "/work", "https://example.com/a%20b"},
      {"/tmp/%0Abad", std::nullopt, "/tmp/%0Abad"},
      {"/tmp/%FF", std::nullopt, "/tmp/%FF"},
      {"~/notes.txt", std::nullopt, "~/notes.txt"},
      {"/work/repo/", "/work/repo", ""},
  };
  // The directory matches with or without its trailing slash. In local paths %20 becomes a space,
  // but %0A (a line break) and %FF (not valid UTF-8 by itself) stay encoded, and a web address
  // keeps its %20.
  for (const auto& c : cases) EXPECT_EQ(md::shown_destination(c.destination, c.cwd), c.shown) << c.destination;
  // A destination that shows nothing gets no suffix.
  auto spans = md::render_inline("[here](/work/repo/)", std::string("/work/repo"));
  // The destination equals the working directory, so its shown form is empty, as in the last row
  // above; the label must then stand alone without a pair of empty brackets.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].text, "here");
}

TEST_F(Markdown, PartialLinesAndLightColours) {
  md::MarkdownState state;
  // In a partial line the heading marks are already gone, but the unclosed ** stays as literal
  // text and no accent is applied yet.
  EXPECT_EQ(describe(md::render_partial_line("# **half", state)), R"("**half")");
  // Called for its effect on the state: it opens the fence that makes the following partial lines
  // render as code.
  md::render_assistant_line("```", state);
  md::render_assistant_line("code", state);
  EXPECT_EQ(describe(md::render_partial_line("more co", state)), R"(F:"more co")");
  EXPECT_EQ(md::render_partial_line("x", state).style.bg, Color{Indexed{236}});
  // The fence is still open here and the state is unchanged, so the different background shows
  // that the colour is looked up when a line is rendered.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  EXPECT_EQ(md::render_partial_line("x", state).style.bg, Color{Indexed{254}});
  // This closes the fence first; otherwise "## h" would be rendered as code and not as a heading.
  auto heading = md::render_assistant_line("```", state);
  heading = md::render_assistant_line("## h", state);
  ASSERT_EQ(heading.spans.size(), 1u);
  EXPECT_EQ(heading.spans[0].style.fg, (Color{Rgb{47, 127, 179}}));
}

TEST_F(Markdown, WholeTextPrefixesEveryNonEmptyLine) {
  // The input has five lines: the carriage return is dropped, the final newline adds no sixth
  // line, and the lines that render empty get no two-space prefix.
  auto lines = md::render_markdown_lines("intro\r\n\n---\n- a\n~~~\n");
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(describe(l));
  EXPECT_EQ(got, (std::vector<std::string>{R"("  " "intro")", "", "", R"("  " d"- " "a")", ""}));
}

// The reply as the transcript lays it out for a width: table runs replaced, every other line
// wrapped.
std::vector<std::string> layout(std::string_view text, size_t width) {
  auto lines = md::render_markdown_lines(text);
  std::vector<std::string> out;
  // The index moves inside the body, by the length of a table run or by one line. A run must
  // consume at least one line, or the loop would not end.
  for (size_t i = 0; i < lines.size();) {
    if (auto run = dovek_tui::markdown_table::render_table_run(lines, i, width)) {
      for (const auto& l : run->lines) out.push_back(plain(l));
      i += run->consumed;
      continue;
    }
    dovek_tui::custom_terminal::wrapping::WrapOptions options;
    options.width = width;
    auto wrapped = dovek_tui::custom_terminal::wrapping::adaptive_wrap_line(lines[i], options);
    // A blank line may wrap to nothing, but it still takes up a screen row.
    if (wrapped.empty()) out.emplace_back();
    for (const auto& l : wrapped) out.push_back(plain(l));
    ++i;
  }
  return out;
}

// At 80 columns the first table column gets its full 28 cells, for a row of 2+28+2+5+2+6 = 45.
// That does not fit in 40, so the column shrinks to 23 and its long cell wraps to a second row.
TEST_F(Markdown, ReplyLaidOutAtFortyAndEightyColumns) {
  const char* reply =
      "## Plan\n"
      "- read the **config** loader\n"
      "  - then the writer\n"
      "> note: nothing is written before the check passes\n"
      "| Step | Owner | Status |\n"
      "|---|:---:|---:|\n"
      "| parse the configuration file | core | done |\n"
      "| write | io | open |\n"
      "```\n"
      "make test\n"
      "```\n"
      "Done.";
  struct Case {
    size_t width;
    std::vector<std::string> screen;
  } cases[] = {
      {80,
       {"  Plan", "  - read the config loader", "      - then the writer",
        "  ▍ note: nothing is written before the check passes", "  Step                          Owner  Status",
        "  ━━━━━━━━━━━━━━━━━━━━━━━━━━━━  ━━━━━  ━━━━━━", "  parse the configuration file  core     done",
        "  ────────────────────────────  ─────  ──────", "  write                          io      open", "  ```",
        "  make test", "  ```", "  Done."}},
      {40,
       {"  Plan", "  - read the config loader", "      - then the writer", "  ▍ note: nothing is written before the",
        "check passes", "  Step                     Owner  Status", "  ━━━━━━━━━━━━━━━━━━━━━━━  ━━━━━  ━━━━━━",
        "  parse the configuration  core     done", "  file                                  ",
        "  ───────────────────────  ─────  ──────", "  write                     io      open", "  ```", "  make test",
        "  ```", "  Done."}},
  };
  for (const auto& c : cases) EXPECT_EQ(layout(reply, c.width), c.screen) << c.width;
}

}  // namespace

}  // namespace dovek_tui
