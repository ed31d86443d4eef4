#pragma once

// The working indicator's elapsed time counts only what the user sees: its clock stops while an
// overlay, dialog, popup or the pager covers the view.

#include <chrono>
#include <cstdint>
#include <optional>

#include "dovek-chat/app/working_indicator/working_indicator.h"

namespace dovek_chat::app::working_indicator::working_indicator_integration {

// The indicator's elapsed-time clock.
struct IndicatorClock {
  uint64_t elapsed_seconds = 0;
  uint32_t elapsed_nanos = 0;  // below 1,000,000,000
  std::chrono::steady_clock::time_point started_at;
  bool paused = false;
};

// `running`: the indicator runs; `covered`: an approval or user-input overlay, a dialog, the slash
// or mention popup or the pager is open. The first call that finds the view covered adds the time
// since the clock last started and pauses it; the first that finds it clear again restarts it.
void sync_pause(IndicatorClock& clock, bool running, bool covered, std::chrono::steady_clock::time_point now);
// The same on the indicator's own clock.
void sync_pause(working_indicator::WorkingIndicator& indicator, bool covered);
// Whether the indicator's own clock, which the same rule keeps, stands still or runs again now:
// it runs and its clock runs while `covered`, or stands while not.
bool pause_changes(const working_indicator::WorkingIndicator& indicator, bool covered);

}  // namespace dovek_chat::app::working_indicator::working_indicator_integration
