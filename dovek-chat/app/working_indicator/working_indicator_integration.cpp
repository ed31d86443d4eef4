/*
 * Carries the covered state of the view over to an elapsed-time clock, acting only when the two
 * disagree, so repeated calls with the same state change nothing.
 */
#include "dovek-chat/app/working_indicator/working_indicator_integration.h"

namespace dovek_chat::app::working_indicator::working_indicator_integration {

void sync_pause(IndicatorClock& clock, bool running, bool covered, std::chrono::steady_clock::time_point now) {
  if (!running) return;
  if (covered && !clock.paused) {
    auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(now - clock.started_at).count();
    // A `now` before `started_at` would otherwise become a huge time in the unsigned casts below.
    if (ran < 0) ran = 0;
    // Both parts are below one second, so at most one second carries over.
    uint64_t nanos = uint64_t{clock.elapsed_nanos} + static_cast<uint64_t>(ran) % 1'000'000'000;
    clock.elapsed_seconds += static_cast<uint64_t>(ran) / 1'000'000'000 + nanos / 1'000'000'000;
    clock.elapsed_nanos = static_cast<uint32_t>(nanos % 1'000'000'000);
    clock.paused = true;
  } else if (!covered && clock.paused) {
    // Only the start moves; the time already added stays.
    clock.started_at = now;
    clock.paused = false;
  }
}

void sync_pause(working_indicator::WorkingIndicator& indicator, bool covered) {
  if (!pause_changes(indicator, covered)) return;
  if (covered) indicator.pause();
  else indicator.resume();
}

bool pause_changes(const working_indicator::WorkingIndicator& indicator, bool covered) {
  return indicator.running() && indicator.clock_running() == covered;
}

}  // namespace dovek_chat::app::working_indicator::working_indicator_integration
