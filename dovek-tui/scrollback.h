#pragma once

// Transcript lines laid out for a width when they go to the scrollback or the transcript view:
// tables laid out, tool outputs shortened to a preview with a hint, rules widened, prefixed lines
// wrapped with a hanging indent. Cells are built without regard to the width; this is where the
// width enters.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::scrollback {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;

// `scrollback`: the lines go to the terminal's scrollback (tool outputs are previewed), not to
// the transcript view.
std::vector<Line> render_cell_lines(const std::vector<Line>& lines, uint16_t width, bool scrollback);

namespace output_preview {
// A tool-output block of `block` lines at the width: at most two rows of it and a hint of the
// lines left out.
std::vector<Line> preview(const std::vector<Line>& block, uint16_t width);
// The cut index moved past the tool-output block it falls into, so that a block is never split.
size_t preview_block_end(const std::vector<Line>& lines, size_t count, size_t cut);
}  // namespace output_preview

namespace covered {
// The rows the terminal shows for the line at `width` columns, each a buffer one row high.
std::vector<Buffer> physical_rows(const Line& line, uint16_t width);
}  // namespace covered

}  // namespace dovek_tui::scrollback

namespace dovek_tui::commit {

// A user message's lines on the user shade, with one shaded row above and below.
void pad_user_block(std::vector<custom_terminal::buffer::Line>& lines);

}  // namespace dovek_tui::commit
