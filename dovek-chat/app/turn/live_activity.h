#pragma once

// The live area under the transcript while a turn runs: the tool calls in flight, each in a slot
// of its own or gathered under "Exploring" while they only read, and the assistant line still
// being written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/tail.h"

namespace dovek_chat::app::turn {

// The tool lines (at most three calls of three lines, or the Exploring group of at most eight
// lines) behind an empty line, then the unfinished assistant line ("• " when it opens the reply,
// two blanks otherwise) laid out at the width, of which the last 8 display lines are kept.
// `elapsed` (the turn's) moves the Exploring header's wave.
std::vector<dovek_tui::custom_terminal::buffer::Line> live_activity_lines(
    const dovek_tui::tail::TailAccumulator& tail, uint16_t width, std::optional<std::chrono::nanoseconds> elapsed);

}  // namespace dovek_chat::app::turn
