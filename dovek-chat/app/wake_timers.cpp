/*
 * Each task sleeps and then calls its function once; the function is taken by value, so it stays
 * alive in the coroutine's frame during the sleep.
 */
#include "dovek-chat/app/wake_timers.h"

#include "async/race.h"

namespace dovek_chat::app {

namespace session_usage {
dovek_async::Async<void> retry_wake(std::function<void()> wake) {
  co_await dovek_async::sleep_for(std::chrono::seconds(30));
  wake();
}
}  // namespace session_usage

namespace stage {
dovek_async::Async<void> wake_at(std::chrono::steady_clock::time_point deadline, std::function<void()> wake) {
  co_await dovek_async::sleep_until(deadline);
  wake();
}
}  // namespace stage

namespace footer_state {
dovek_async::Async<void> expire_hint(std::chrono::steady_clock::duration after, uint64_t generation,
                                     std::function<void(uint64_t generation)> expired) {
  co_await dovek_async::sleep_for(after);
  // Hands back the number given at the start, whatever has become current since.
  expired(generation);
}
}  // namespace footer_state

}  // namespace dovek_chat::app
