/*
 * Builds cells from real output_line blocks, shortens them and compares the flattened text, so
 * that styles play no part in the table of expected lines. The pager lines are compared as whole
 * lines, since they have to equal the uncut cell.
 */
#include "dovek-tui/tool_cell/truncate.h"

#include <gtest/gtest.h>

#include "dovek-tui/tool_cell/output.h"

namespace dovek_tui::tool_cell {

namespace {

using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Style;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace out = dovek_tui::tool_cell::output;

std::vector<Line> block(size_t n) {
  std::vector<Line> lines;
  for (size_t i = 0; i < n; ++i)
    lines.push_back(out::output_line(i == 0, "out " + std::to_string(i), Style{.add = modifier::kDim}));
  return lines;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> r;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    r.push_back(s);
  }
  return r;
}

// The rows cover the threshold of three, a total above the block's length (120 - 2 = 118), a total
// of 0 that falls back to the block's own five lines, and a block of two that stays whole even
// with a total of 9.
TEST(TruncatedOutputHint, ShortensBlocksOfThreeOrMore) {
  struct Case {
    size_t block, total;
    std::vector<std::string> shown;
    bool pager;
  } cases[] = {
      {3, 3, {"• Ran ls", "  └ out 0", "    out 1", "    … +1 line (ctrl + t to view transcript)", "after"}, true},
      {5, 120, {"• Ran ls", "  └ out 0", "    out 1", "    … +118 lines (ctrl + t to view transcript)", "after"}, true},
      {5, 0, {"• Ran ls", "  └ out 0", "    out 1", "    … +3 lines (ctrl + t to view transcript)", "after"}, true},
      {2, 9, {"• Ran ls", "  └ out 0", "    out 1", "after"}, false},
  };
  for (const auto& c : cases) {
    // A line on each side of the block shows that its neighbours are neither swallowed nor
    // repeated.
    std::vector<Line> cell{Line::raw("• Ran ls")};
    for (auto& l : block(c.block)) cell.push_back(l);
    cell.push_back(Line::raw("after"));
    auto r = dovek_tui::tool_cell::truncated_output_hint(cell, std::nullopt, c.total);
    EXPECT_EQ(texts(r.lines), c.shown) << c.block;
    EXPECT_EQ(r.pager_lines.has_value(), c.pager) << c.block;
    if (r.pager_lines) {
      EXPECT_EQ(*r.pager_lines, cell);
    }
  }
  // The hint is the one the scrollback preview counts as part of the block.
  auto r = dovek_tui::tool_cell::truncated_output_hint(block(4), std::nullopt, 4);
  EXPECT_EQ(out::output_block_len(r.lines, 0), 3u);
  // Full lines given are the pager lines, whether or not anything was cut.
  std::vector<Line> full{Line::raw("full")};
  EXPECT_EQ(dovek_tui::tool_cell::truncated_output_hint(block(1), full, 1).pager_lines, full);
}

}  // namespace

}  // namespace dovek_tui::tool_cell
