#pragma once

// Bracketed status lines of the transcript ("(…)", "[exit code: …]", "[killed by signal]") shown
// as dimmed bullet lines when they are committed to the scrollback.

#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_chat::app::status_line::viewport {

// Replaces, in place, each line whose whole text is such a marker with one dim span "• " and the
// marker's inner text; the line's style and alignment are reset. Other lines stay.
void restyle_status_lines(std::vector<dovek_tui::custom_terminal::buffer::Line>& lines);

}  // namespace dovek_chat::app::status_line::viewport
