#pragma once

// The one start-up record of the interactive interface: the time from the process's start to its
// first drawn frame.

#include <chrono>
#include <optional>

namespace dovek_chat::app::drawing::startup_frame {

// Writes the record on the first call of a run (`logged` false), never again: the flag is set
// whether or not the record could be written.
void log_once(bool& logged, std::optional<std::chrono::steady_clock::time_point> started);

}  // namespace dovek_chat::app::drawing::startup_frame
