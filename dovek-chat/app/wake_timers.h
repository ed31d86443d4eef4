#pragma once

// Timer tasks whose only work is to wake the interface: each sleeps, then sends one event through
// the App's sender (a closed channel ends it without effect).

#include <chrono>
#include <cstdint>
#include <functional>

#include "async/fwd.h"

namespace dovek_chat::app {

namespace session_usage {
// After 30 seconds the idle loop re-checks, and the next frame asks for the session model again.
dovek_async::Async<void> retry_wake(std::function<void()> wake);
}  // namespace session_usage

namespace stage {
// At the deadline, so that the frame after it is drawn without the expired hint.
dovek_async::Async<void> wake_at(std::chrono::steady_clock::time_point deadline, std::function<void()> wake);
}  // namespace stage

namespace footer_state {
// After `after`, the hint-expired event with its generation; the App restores the idle hint only
// when that generation is still the current one.
dovek_async::Async<void> expire_hint(std::chrono::steady_clock::duration after, uint64_t generation,
                                     std::function<void(uint64_t generation)> expired);
}  // namespace footer_state

}  // namespace dovek_chat::app
