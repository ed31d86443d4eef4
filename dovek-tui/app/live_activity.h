#pragma once

// The live area under the transcript while a turn runs: the assistant line still being written.

#include <cstdint>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/tail.h"

namespace dovek_tui::app {

// An empty line, then the unfinished assistant line ("• " when it opens the reply, two blanks
// otherwise) laid out at the width, of which the last 8 display lines are kept.
std::vector<custom_terminal::buffer::Line> live_activity_lines(const tail::TailAccumulator& tail, uint16_t width);

}  // namespace dovek_tui::app
