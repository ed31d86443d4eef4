/*
 * Walks a cell's lines once, copying everything except long output blocks, whose tail becomes a
 * single hint line. Block boundaries come from output::output_block_len.
 */
#include "dovek-tui/tool_cell/truncate.h"

#include <algorithm>
#include <string>

#include "dovek-tui/tool_cell/output.h"

namespace dovek_tui::tool_cell {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

Line hint_line(size_t n) {
  const Style dim{.add = modifier::kDim};
  return Line({Span{.text = "    ", .style = {}}, Span{.text = "\u2026 +", .style = dim},
               Span{.text = std::to_string(n), .style = dim},
               Span{.text = n == 1 ? " line (ctrl + t to view transcript)" : " lines (ctrl + t to view transcript)",
                    .style = dim}});
}

}  // namespace

TruncatedCell truncated_output_hint(const std::vector<Line>& compact, const std::optional<std::vector<Line>>& full,
                                    size_t total) {
  TruncatedCell out;
  bool changed = false;
  for (size_t i = 0; i < compact.size();) {
    const size_t g = output::output_block_len(compact, i);
    if (g >= 3) {
      out.lines.push_back(compact[i]);
      out.lines.push_back(compact[i + 1]);
      // `total` may count lines that the block itself lacks, so the larger number wins: g = 5 with
      // total = 120 hides 118, while g = 5 with total = 0 hides 3.
      out.lines.push_back(hint_line(std::max(total, g) - 2));
      changed = true;
      i += g;
      continue;
    }
    // A line that starts no block gives g = 0; stepping by at least one keeps the loop from
    // standing still.
    const size_t pass = std::max<size_t>(g, 1);
    out.lines.insert(out.lines.end(), compact.begin() + static_cast<ptrdiff_t>(i),
                     compact.begin() + static_cast<ptrdiff_t>(i + pass));
    i += pass;
  }
  if (full) out.pager_lines = full;
  else if (changed) out.pager_lines = compact;
  return out;
}

}  // namespace dovek_tui::tool_cell
