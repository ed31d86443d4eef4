/*
 * Checks the steps that shape lines before they reach the terminal: cutting to a width, restyling
 * status lines, and trimming a long transcript when it is laid out again. The first two run as
 * tables of input and expected result, with the input or its name printed on failure. The
 * transcript tests number their lines, so that a line's text tells which index survived.
 */
#include "dovek-chat/app/drawing/render.h"

#include <gtest/gtest.h>

#include "dovek-chat/app/drawing/resize_reflow.h"
#include "dovek-chat/app/status_line/status_lines.h"
#include "dovek-tui/tool_cell/output.h"

namespace dovek_chat::app::drawing {

namespace {

namespace buffer = dovek_tui::custom_terminal::buffer;
using buffer::Line;
using buffer::Span;
using dovek_chat::app::drawing::render::truncate_line_to_width;

std::vector<std::string> span_texts(const Line& l) {
  std::vector<std::string> out;
  for (const auto& s : l.spans) out.push_back(s.text);
  return out;
}

// Two narrow letters and two wide characters take 6 cells. At width 4 the budget is 3, and after
// "ab" the 1 cell left is too small for a wide character, so the result is 3 cells wide with its
// ellipsis, not 4.
TEST(TruncateLineToWidth, Table) {
  using V = std::vector<std::string>;
  const buffer::Style bold{.add = buffer::modifier::kBold};
  struct Case {
    const char* name;
    Line line;
    uint16_t width;
    V spans;
  } cases[] = {
      {"exactly as wide",
       Line({Span{.text = "abc", .style = {}}, Span{.text = "de", .style = bold}}),
       5,
       {"abc", "de"}},
      {"cut in the second span",
       Line({Span{.text = "abc", .style = {}}, Span{.text = "def", .style = bold}}),
       5,
       {"abc", "d", "\u2026"}},
      {"later spans empty",
       Line({Span{.text = "abcdef", .style = {}}, Span{.text = "gh", .style = bold}}),
       4,
       {"abc", "", "\u2026"}},
      {"width 0 keeps zero-width graphemes only", Line::raw("\u200Bab"), 0, {"\u200B"}},
      {"tab and line feed become spaces", Line::raw("a\tb\nc"), 5, {"a b c"}},
      {"escape becomes a space", Line::raw("\x1b[31mred"), 20, {" [31mred"}},
      {"a wide character straddling the budget is dropped", Line::raw("ab\u4f60\u597d"), 4, {"ab", "\u2026"}},
      {"combining marks stay whole", Line::raw("e\u0301e\u0301e\u0301"), 2, {"e\u0301", "\u2026"}},
  };
  for (const auto& c : cases) {
    auto out = truncate_line_to_width(c.line, c.width);
    // Comparing the list of span texts, empty ones included, also catches a span that was removed
    // instead of emptied.
    EXPECT_EQ(span_texts(out), c.spans) << c.name;
  }
  // Styles stay with their spans; the ellipsis has the default style; the line style is kept.
  Line styled({Span{.text = "abc", .style = {}}, Span{.text = "def", .style = bold}}, bold);
  // The second span shrinks to "d" and keeps index 1, which puts the ellipsis at index 2.
  auto out = truncate_line_to_width(styled, 5);
  EXPECT_EQ(out.spans[1].style, bold);
  EXPECT_EQ(out.spans[2].style, buffer::Style{});
  EXPECT_EQ(out.style, bold);
}

// A status line needs both of its brackets, so a lone "(" is left as it is while "()" becomes a
// bullet with nothing after it. Square brackets also need known wording: "exit code: 2" matches,
// but without the colon it does not.
TEST(RestyleStatusLines, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> restyled;
  } cases[] = {
      {"()", "\u2022 "},
      {"(", std::nullopt},
      {"(an aside)", "\u2022 an aside"},
      {"[exit code: 2]", "\u2022 exit code: 2"},
      {"[exit code 2]", std::nullopt},
      {"[killed by signal]", "\u2022 killed by signal"},
      {"[killed]", std::nullopt},
      {"plain", std::nullopt},
  };
  for (const auto& c : cases) {
    // The source is bold, italic and centred so that a restyled line shows that all three were
    // dropped, and an untouched one that all were kept.
    Line source({Span{.text = c.text, .style = {.add = buffer::modifier::kBold}}},
                buffer::Style{.add = buffer::modifier::kItalic});
    source.alignment = buffer::Alignment::Center;
    std::vector<Line> lines{source};
    dovek_chat::app::status_line::viewport::restyle_status_lines(lines);
    if (!c.restyled) {
      EXPECT_EQ(lines[0], source) << c.text;
      continue;
    }
    ASSERT_EQ(lines[0].spans.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].spans[0].text, *c.restyled);
    EXPECT_EQ(lines[0].spans[0].style, buffer::Style{.add = buffer::modifier::kDim});
    EXPECT_EQ(lines[0].style, buffer::Style{});
    EXPECT_FALSE(lines[0].alignment);
  }
}

std::vector<Line> numbered(size_t n) {
  std::vector<Line> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back(Line::raw(std::to_string(i)));
  return lines;
}

TEST(ResizeReflowLines, KeepsTheLastLinesWithANotice) {
  using dovek_chat::app::drawing::resize_reflow::resize_reflow_lines;
  auto thousand = numbered(1000);
  EXPECT_EQ(resize_reflow_lines(thousand), thousand);
  auto out = resize_reflow_lines(numbered(1001));
  ASSERT_EQ(out.size(), 1000u);
  EXPECT_EQ(out[0].spans[0].text, "Earlier messages are available \u2014 press Ctrl-T to view the full transcript");
  EXPECT_EQ(out[1].spans[0].text, "2");
  EXPECT_EQ(out.back().spans[0].text, "1000");
}

TEST(ResizeReflowLines, ABlockAcrossTheCutIsDroppedWhole) {
  using dovek_chat::app::drawing::resize_reflow::resize_reflow_lines;
  using dovek_tui::tool_cell::output::output_line;
  const buffer::Style dim{.add = buffer::modifier::kDim};
  auto lines = numbered(1005);
  // The cut falls at index 6; a block runs from 4 to 8.
  lines[4] = output_line(true, "out 1", dim);
  for (size_t i = 5; i <= 8; ++i) lines[i] = output_line(false, "out", dim);
  auto out = resize_reflow_lines(lines);
  // Keeping 999 of 1005 lines would start at index 6, inside the block. The start moves past its
  // end to index 9, which leaves 996 lines and the notice, 997 in all.
  ASSERT_EQ(out.size(), 1u + 1005 - 9);
  EXPECT_EQ(out[1].spans[0].text, "9");
}

TEST(OutputBlockLen, Shapes) {
  using namespace dovek_tui::tool_cell::output;
  const buffer::Style dim{.add = buffer::modifier::kDim};
  // The hint for hidden lines is recognised by its spans, and it counts as the last line of the
  // block it follows.
  Line hint({Span{.text = "    ", .style = {}}, Span{.text = "\u2026 +", .style = {}}, Span{.text = "12", .style = {}},
             Span{.text = " lines (ctrl + t to view transcript)", .style = {}}});
  std::vector<Line> lines{output_line(true, "a", dim), output_line(false, "b", dim), hint, Line::raw("after")};
  EXPECT_EQ(output_block_len(lines, 0), 3u);
  // A length is given just for the line that opens a block; a continuation line gives 0, as does
  // plain text.
  EXPECT_EQ(output_block_len(lines, 1), 0u);
  EXPECT_EQ(output_block_len(lines, 3), 0u);
  std::vector<Line> alone{output_line(true, "a", dim)};
  EXPECT_EQ(output_block_len(alone, 0), 1u);
  auto first = output_line(true, "x", {});
  EXPECT_EQ(first.spans[0].text, "  \u2514 ");
  // The corner is dim even though the text was given no style, whereas a continuation line's
  // indent has the default style.
  EXPECT_EQ(first.spans[0].style, dim);
  EXPECT_EQ(output_line(false, "x", {}).spans[0].style, buffer::Style{});
}

}  // namespace

}  // namespace dovek_chat::app::drawing
