/*
 * Checks the text-shortening functions, the control-character and NUL-path helpers, and the styled
 * lines and menu drawing. Most cases are tables of input and expected output run through one loop;
 * the drawing tests render into a small Buffer and compare its rows and single cell colours. Tests
 * that compare palette colours first force a theme, since the expected RGB values differ between
 * dark and light, and clear the override at the end.
 */
#include "dovek-tui/style.h"

#include <gtest/gtest.h>

#include "dovek-tui/git_diff/paths.h"
#include "dovek-tui/stage/text.h"
#include "dovek-tui/status_line/layout.h"
#include "dovek-tui/theme.h"

namespace dovek_tui {

namespace {

// Covers both sides of the limit: ten columns pass unchanged at 10, while at 9 only eight digits
// remain beside the ellipsis. In the emoji case three columns are available, "ab" takes two, and
// the two-column emoji is dropped whole.
TEST(TruncateToWidth, Table) {
  struct Case {
    std::string text;
    size_t limit;
    std::string out;
  } cases[] = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 9, "01234567\u2026"},
      {"0123456789", 1, "\u2026"},
      {"0123456789", 0, ""},
      {"", 0, ""},
      {"\u4f60\u597d\u4f60", 4, "\u4f60\u2026"},          // the second wide one would straddle
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},      // combining marks stay with their letter
      {"ab\U0001F468\u200D\U0001F469cd", 4, "ab\u2026"},  // the joined emoji is two columns, whole
  };
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::style::truncate_to_width(c.text, c.limit), c.out) << c.text;
}

// Characters count here, not bytes or columns: each é is two bytes in UTF-8 but one character. A
// text of exactly n characters stays uncut.
TEST(TruncateWithEllipsis, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string out;
  } cases[] = {
      {"abcdef", 3, "abc\u2026"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 7, "abcdef"},
      {"\u4f60\u597d\u4f60", 3, "\u4f60\u597d\u4f60"},  // six columns, three characters
      {"\u00e9\u00e9\u00e9", 1, "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::style::truncate_with_ellipsis(c.text, c.n), c.out) << c.text;
}

TEST(TotalWidth, AddsDisplayWidths) {
  // Two columns for "ab", two for the wide character and none for the empty text.
  EXPECT_EQ(dovek_tui::status_line::layout::total_width({"ab", "\u4f60", ""}), 4u);
}

TEST(ReplaceControlChars, Table) {
  // The first literal is split before "d" because d is a hex digit and would otherwise be read as
  // part of the \x85 escape. Those two bytes encode the single control character U+0085, so one
  // space replaces them both.
  struct Case {
    std::string text, out;
  } cases[] = {
      {"a\tb\nc\xC2\x85"
       "d",
       "a b c d"},
      {"caf\u00e9", "caf\u00e9"},
      {"\x1b[31mred", " [31mred"},
      {"\x7f", " "},
  };
  // In the escape-sequence case only the ESC character is replaced; the printable "[31m" after it
  // stays.
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::stage::replace_control_chars(c.text), c.out);
}

TEST(ParseNulPaths, DropsEmptyPieces) {
  using dovek_tui::git_diff::paths::parse_nul_paths;
  // The explicit length of 7 is needed because a string built from the bare literal would end at
  // the first NUL. The two adjacent NULs enclose an empty piece, which is dropped.
  EXPECT_EQ(parse_nul_paths(std::string("a\0b\0\0c\0", 7)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse_nul_paths(""), std::vector<std::string>{});
  // A last piece without a closing NUL still counts.
  EXPECT_EQ(parse_nul_paths("no nul"), std::vector<std::string>{"no nul"});
}

}  // namespace

namespace {

namespace buffer = dovek_tui::custom_terminal::buffer;
using buffer::Line;
using buffer::Span;

buffer::Color rgb(uint8_t r, uint8_t g, uint8_t b) { return buffer::Rgb{.r = r, .g = g, .b = b}; }

std::string text_of(const Line& l) {
  std::string t;
  for (const auto& s : l.spans) t += s.text;
  return t;
}

// The rows of a buffer as text, wide symbols once each.
std::vector<std::string> rows_of(const buffer::Buffer& b) {
  std::vector<std::string> out;
  for (uint16_t y = b.area().y; y < b.area().bottom(); ++y) {
    std::string row;
    for (uint16_t x = b.area().x; x < b.area().x + b.area().width; ++x) row += b.at(x, y).symbol;
    out.push_back(row);
  }
  return out;
}

TEST(TruncateLine, Table) {
  struct Case {
    Line line;
    uint16_t width;
    std::string out;
    // False where no ellipsis is expected; at width 0 the result has no spans at all, so back()
    // must not be called on it.
    bool ellipsis;
  } cases[] = {
      {Line::raw("hello"), 4, "hel\u2026", true},
      {Line::raw("hello"), 5, "hello", false},
      {Line::raw("hello"), 0, "", false},
      {Line::raw("\u4f60\u597d\u4f60"), 4, "\u4f60\u2026", true},
      {Line({Span{.text = "ab", .style = {}}, Span{.text = "cdef", .style = {.add = buffer::modifier::kBold}}}), 4,
       "abc\u2026", true},
  };
  for (const auto& c : cases) {
    auto out = dovek_tui::style::truncate_line(c.line, c.width);
    EXPECT_EQ(text_of(out), c.out);
    if (c.ellipsis) {
      EXPECT_EQ(out.spans.back().style.add, buffer::modifier::kDim) << c.out;
    }
  }
  // The cut span keeps its style.
  auto cut = dovek_tui::style::truncate_line(cases[4].line, 4);
  // The index above picks the two-span row, so it depends on the table's order. The expected spans
  // are "ab", the bold "c" and the dim ellipsis; ASSERT stops the test before spans[1] is read if
  // the count is wrong.
  ASSERT_EQ(cut.spans.size(), 3u);
  EXPECT_EQ(cut.spans[1].style.add, buffer::modifier::kBold);
}

TEST(StyleLines, PagerHeaderCompactionAndAutomation) {
  using dovek_tui::style::pager_header_line;
  // Below 19 the title itself is cut, at 19 it fits exactly without a rule, and at 25 the
  // remaining 6 columns are filled.
  EXPECT_EQ(text_of(pager_header_line(10)), "Velmora Tr");
  EXPECT_EQ(text_of(pager_header_line(19)), "Velmora Transcript ");
  EXPECT_EQ(text_of(pager_header_line(25)), "Velmora Transcript \u2500\u2500\u2500\u2500\u2500\u2500");
  EXPECT_EQ(pager_header_line(25).spans[0].style.add, buffer::modifier::kDim);
  EXPECT_EQ(text_of(dovek_tui::style::compaction_line(0)), "context compacted (unknown)");
  EXPECT_EQ(text_of(dovek_tui::style::compaction_line(1)), "context compacted (manual)");
  EXPECT_EQ(text_of(dovek_tui::style::compaction_line(2)), "context compacted (auto)");
  auto a = dovek_tui::style::scheduled_automation_line("a1", "tidy up");
  ASSERT_EQ(a.spans.size(), 2u);
  EXPECT_EQ(a.spans[1].text, " a1 \u00b7 tidy up");
}

TEST(StyleLines, BreadcrumbAndMenuRows) {
  // Fixes the palette so that the RGB values below hold whatever theme would otherwise be
  // detected.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
  auto spans = dovek_tui::style::breadcrumb_spans(
      {.parents = {"src", "app"}, .name = Span{.text = "main.cpp", .style = {}}, .number = 3});
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].text, "src/app/");
  EXPECT_EQ(spans[0].style.fg, rgb(128, 128, 128));
  EXPECT_EQ(spans[2].text, " 3");
  // Without parents or a number, only the name span remains.
  EXPECT_EQ(
      dovek_tui::style::breadcrumb_spans({.parents = {}, .name = Span{.text = "x", .style = {}}, .number = {}}).size(),
      1u);

  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 6, .height = 2});
  dovek_tui::style::menu_row(b, {.x = 0, .y = 0, .width = 6, .height = 1}, true, "apple pie");
  dovek_tui::style::menu_row(b, {.x = 0, .y = 1, .width = 6, .height = 1}, false, "kiwi");
  // The arrow and its space take two of the six columns, leaving four for the label.
  EXPECT_EQ(rows_of(b), (std::vector<std::string>{"\u2192 appl", "  kiwi"}));
  EXPECT_EQ(b.at(0, 0).fg, rgb(101, 173, 219));
  // Column 2 is the first letter of the unselected label, after the two-space prefix.
  EXPECT_EQ(b.at(2, 1).fg, rgb(212, 212, 212));
  dovek_tui::theme::set_override(std::nullopt);
}

TEST(StyleLines, MenuDialogBlock) {
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  auto block = dovek_tui::style::menu_dialog_block({Span{.text = "Pick", .style = {}}});
  buffer::Buffer b(buffer::Rect{.x = 0, .y = 0, .width = 8, .height = 3});
  auto inner = block.render(b, b.area());
  // The title starts right after the corner, and the border goes on behind it: 1 + 4 + 2 + 1
  // columns make 8.
  EXPECT_EQ(rows_of(b), (std::vector<std::string>{"\u250cPick\u2500\u2500\u2510", "\u2502      \u2502",
                                                  "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2518"}));
  EXPECT_EQ(inner, (buffer::Rect{.x = 1, .y = 1, .width = 6, .height = 1}));
  EXPECT_EQ(b.at(0, 0).fg, rgb(176, 176, 176));
  // An inner cell with no glyph drawn in it still has the text colour, because render styles the
  // whole area first.
  EXPECT_EQ(b.at(3, 1).fg, rgb(31, 35, 40));
  EXPECT_FALSE(dovek_tui::style::menu_dialog_block({}).title);
  // The override outlives a single test, so it is cleared for the ones that follow.
  dovek_tui::theme::set_override(std::nullopt);
}

}  // namespace

}  // namespace dovek_tui
