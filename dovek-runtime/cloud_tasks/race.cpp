/*
 * Holds the waits that need no template: one turns the end of a wait into a stop request, the
 * other sleeps but gives way to cancellation or the deadline.
 */
#include "dovek-runtime/cloud_tasks/race.h"

namespace dovek_runtime::cloud_tasks::race {

dovek_async::Async<void> stop_after(dovek_async::Async<void> wait, std::stop_source& stop) {
  co_await std::move(wait);
  stop.request_stop();
}

dovek_async::Async<Won> pause(std::chrono::steady_clock::duration d,
                              dovek_execution_contracts::cancel::CancelToken cancel, Deadline deadline) {
  auto racing =
      dovek_async::first_of(dovek_async::sleep_for(d), cancel.cancelled(), dovek_async::sleep_until(deadline));
  size_t first = co_await std::move(racing);
  // The index follows the argument order of first_of: 0 is the sleep, 1 the cancellation, 2 the
  // deadline.
  co_return first == 0 ? Won::Done : first == 1 ? Won::Cancelled : Won::Deadline;
}

}  // namespace dovek_runtime::cloud_tasks::race
