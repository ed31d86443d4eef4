/*
 * Lays out the tail's unfinished line behind a two-column prefix, with a blank line above it only
 * when it opens the reply; no partial line gives an empty result.
 */
#include "dovek-tui/app/live_activity.h"

#include "dovek-tui/app/render.h"
#include "dovek-tui/scrollback.h"

namespace dovek_tui::app {

using custom_terminal::buffer::Line;

std::vector<Line> live_activity_lines(const tail::TailAccumulator& tail, uint16_t width) {
  std::vector<Line> out;
  auto partial = tail.partial_line();
  if (!partial) return out;
  const bool bullet = tail.bullet_pending();
  if (bullet) out.emplace_back();
  Line line = *partial;
  line.spans.insert(line.spans.begin(), custom_terminal::buffer::Span{bullet ? "• " : "  ", {}});
  auto display = scrollback::render_cell_lines({line}, width == 0 ? 1 : width, /*scrollback=*/true);
  // With 11 display lines from is 3, so 3 to 10 stay; the blank line is not counted.
  const size_t from = display.size() > 8 ? display.size() - 8 : 0;
  for (size_t i = from; i < display.size(); ++i) out.push_back(render::truncate_line_to_width(display[i], width));
  return out;
}

}  // namespace dovek_tui::app
