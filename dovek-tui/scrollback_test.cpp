/*
 * Checks the layout by comparing the joined text of the rows with literal rows, and looks at
 * styles or cells only where they matter. Most cases go through render_cell_lines with lines built
 * by hand or by output_block. The others call physical_rows, preview_block_end and pad_user_block
 * directly. The theme override set by the last test is the one piece of state that reaches beyond
 * a test.
 */
#include "dovek-tui/scrollback.h"

#include <gtest/gtest.h>

#include "dovek-tui/markdown.h"
#include "dovek-tui/theme.h"
#include "dovek-tui/tool_cell/output.h"
#include "dovek-tui/tool_cell/truncate.h"

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Indexed;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace sb = dovek_tui::scrollback;
namespace out = dovek_tui::tool_cell::output;

const Style kDim{.add = modifier::kDim};

// Joins each line's spans, so a comparison of these sees neither styles nor where spans begin.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> r;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    r.push_back(s);
  }
  return r;
}

// Numbers the lines from 0 after the word, and only the first is made as the start of the block.
// The number adds to the length: 200 letters give a line of 201.
std::vector<Line> output_block(size_t n, const std::string& word = "word") {
  std::vector<Line> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back(out::output_line(i == 0, word + std::to_string(i), kDim));
  return lines;
}

TEST(RenderCellLines, ToolOutputPreviewTable) {
  struct Case {
    uint16_t width;
    std::vector<std::string> shown;
  } cases[] = {
      {80, {"  └ word0", "    word1", "    … +8 lines (ctrl + t to view transcript)"}},
      {40, {"  └ word0", "    word1", "    +8 lines Ctrl+T"}},
      {4, {"… C…"}},
  };
  // Ten lines with two shown leave 8 hidden. From 55 columns up the hint is the long one; at 4
  // there is room only for the narrow hint, itself cut to the width.
  for (const auto& c : cases)
    EXPECT_EQ(texts(sb::render_cell_lines(output_block(10), c.width, true)), c.shown) << c.width;
  // The transcript view keeps the block whole.
  EXPECT_EQ(sb::render_cell_lines(output_block(10), 80, false).size(), 10u);
  // A long first line takes both rows and is cut: the rest is hidden.
  auto long_line = output_block(3, std::string(200, 'x'));
  // Each row has 16 columns for text, so 201 characters overflow both. The first line counts as
  // hidden because it is cut, which makes 3 and not 2.
  auto rows = texts(sb::render_cell_lines(long_line, 20, true));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], "    +3 lines Ctrl+T");
}

TEST(RenderCellLines, EarlierHintCountsItsLines) {
  // The cell is already shortened to two lines and a hint, so 120 comes out only if that hint is
  // weighed by its number; as a plain line it would give 1.
  auto cell = dovek_tui::tool_cell::truncated_output_hint(output_block(122), std::nullopt, 122);
  ASSERT_EQ(cell.lines.size(), 3u);
  EXPECT_EQ(texts(sb::render_cell_lines(cell.lines, 80, true)).back(),
            "    … +120 lines (ctrl + t to view transcript)");
}

TEST(RenderCellLines, RulesAndHangingIndents) {
  auto rule = sb::render_cell_lines({Line({Span{.text = "\u2500 Worked for 3s \u2500", .style = kDim}})}, 30, true);
  ASSERT_EQ(rule.size(), 1u);
  EXPECT_EQ(texts(rule)[0], "─ Worked for 3s ──────────────");
  EXPECT_EQ(rule[0].spans[0].style, kDim);
  EXPECT_EQ(texts(sb::render_cell_lines({Line::raw("\u2500")}, 5, true))[0], "─────");

  // The marker "12. " makes the indent 2 + 2 + 2 = 6. The later rows then have 10 columns, which
  // "three four" fills exactly.
  Line numbered({Span{.text = "\u2022 ", .style = {}}, Span{.text = "12. one two three four five", .style = {}}});
  EXPECT_EQ(texts(sb::render_cell_lines({numbered}, 16, true)),
            (std::vector<std::string>{"• 12. one two", "      three four", "      five"}));
  // Without a marker the indent is 2, and "  alpha beta" fills the 12 columns to the last.
  Line plain_prefixed({Span{.text = "  ", .style = {}}, Span{.text = "alpha beta gamma", .style = {}}});
  EXPECT_EQ(texts(sb::render_cell_lines({plain_prefixed}, 12, true)),
            (std::vector<std::string>{"  alpha beta", "  gamma"}));
  // Other lines are left to the terminal.
  EXPECT_EQ(texts(sb::render_cell_lines({Line::raw("no prefix at all here")}, 8, true)),
            (std::vector<std::string>{"no prefix at all here"}));
  // A reply's table is laid out at the width.
  auto reply = dovek_tui::markdown::render_markdown_lines("| a | b |\n|---|---|\n| 1 | 2 |");
  EXPECT_EQ(texts(sb::render_cell_lines(reply, 80, true)).size(), 3u);
}

TEST(RenderCellLines, LongCommandsKeepThreeRows) {
  using dovek_tui::custom_terminal::buffer::Named;
  using dovek_tui::custom_terminal::buffer::Rgb;
  Line header({Span{.text = "\u2022 ", .style = Style{.fg = Color{Named::Green}, .add = modifier::kBold}},
               Span{.text = "Ran", .style = Style{.add = modifier::kBold}},
               Span{.text = " ", .style = Style{.fg = Color{Rgb{101, 173, 219}}, .add = modifier::kBold}},
               Span{.text = "cat <<EOF", .style = {}}});
  std::vector<Line> cell{header};
  // Header and five bar lines make six rows, so three stay and three are counted. "after" has no
  // bar, which ends the run and keeps it out of the count.
  for (int i = 0; i < 5; ++i)
    cell.push_back(Line({Span{.text = "  \u2502 ", .style = kDim}, Span{.text = "line", .style = {}}}));
  cell.push_back(Line::raw("after"));
  EXPECT_EQ(texts(sb::render_cell_lines(cell, 80, true)),
            (std::vector<std::string>{"• Ran cat <<EOF", "  │ line", "  │ line", "  │ … +3 lines", "after"}));
  // A header that wraps continues behind the bar.
  header.spans[3].text = "echo one two three four";
  // "• Ran echo one" takes 14 columns and " two" would make 18. The three rows that result are
  // just within the limit, so no count follows.
  EXPECT_EQ(texts(sb::render_cell_lines({header}, 16, true)),
            (std::vector<std::string>{"• Ran echo one", "  │ two three", "  │ four"}));
}

TEST(PhysicalRows, RowsOfAWidth) {
  auto empty = sb::covered::physical_rows(Line(), 4);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].at(0, 0).symbol, " ");
  // Five characters of two columns each: two fit in a row of 5 and leave a column over, so the
  // last stands alone in the third row.
  auto wide = sb::covered::physical_rows(Line::raw("\u6f22\u5b57\u6f22\u5b57\u6f22"), 5);
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[0].at(0, 0).symbol, "\u6f22");
  EXPECT_EQ(wide[0].at(2, 0).symbol, "\u5b57");
  EXPECT_EQ(wide[2].at(0, 0).symbol, "\u6f22");
  EXPECT_EQ(wide[2].at(2, 0).symbol, " ");
  Line shaded({Span{.text = "ab", .style = {}}}, Style{.bg = Color{Indexed{236}}});
  auto rows = sb::covered::physical_rows(shaded, 4);
  // The text covers columns 0 and 1, so column 3 shows that the background reaches past it.
  EXPECT_EQ(rows[0].at(3, 0).bg, Color{Indexed{236}});
}

TEST(PreviewBlockEnd, CutsNeverSplitABlock) {
  // A cut inside a block, or at its first line, drops the rest of the block with its owner.
  std::vector<Line> lines{Line::raw("• Ran ls")};
  for (auto& l : output_block(4)) lines.push_back(l);
  lines.push_back(Line::raw("after"));
  struct Case {
    size_t cut, end;
  } cases[] = {{0, 0}, {1, 5}, {2, 5}, {4, 5}, {5, 5}, {6, 6}, {9, 9}};
  for (const auto& c : cases)
    EXPECT_EQ(sb::output_preview::preview_block_end(lines, lines.size(), c.cut), c.end) << c.cut;
}

TEST(PadUserBlock, ShadedBandAboveAndBelow) {
  // The expected shade of 254 belongs to the light theme, so the theme is fixed before the palette
  // is read.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light);
  std::vector<Line> lines{Line::raw("hello")};
  dovek_tui::commit::pad_user_block(lines);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.style.bg, Color{Indexed{254}});
  EXPECT_EQ(texts(lines), (std::vector<std::string>{" ", "hello", " "}));
  std::vector<Line> none;
  dovek_tui::commit::pad_user_block(none);
  EXPECT_TRUE(none.empty());
  // Takes the override off again, so that later tests do not run under the light theme.
  dovek_tui::theme::set_override(std::nullopt);
}

}  // namespace

}  // namespace dovek_tui
