#pragma once

// A plan the model proposed, as the transcript shows it live and after a resume: a "Proposed
// Plan" heading over the plan's markdown on a shaded block.

#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::app {

std::vector<custom_terminal::buffer::Line> proposed_plan_lines(std::string_view plan);

}  // namespace dovek_tui::app
