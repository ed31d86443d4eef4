#pragma once

// One wait on several sources: each source is a state, notified after every change, that the
// wait checks after it has subscribed. The wait takes nothing from any source, so one that ends
// by one cause leaves what another got meanwhile where it was, for the caller to take without
// waiting. (A race of receives cancels its losers, and a loser may have taken an item by then.)

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "async/fwd.h"

namespace dovek_async {

class Waiters;

// A state and the list notified after each change of it; no list for a state that never changes.
struct Readiness {
  std::shared_ptr<Waiters> waiters;
  std::function<bool()> ready;
};

// The index of the first of `sources`, in their order, that is ready, or `sources.size()` once
// `deadline` has passed with none ready. One wake-up for all of them, the deadline included.
// Per-operation cancellation of the awaiting coroutine ends it with an exception.
Async<size_t> first_ready(std::vector<Readiness> sources,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Completes once `source` is ready, taking nothing: an operand of a race (first_of) beside a wait
// that is no such source (a read of a stream), which loses nothing when it loses.
Async<void> until_ready(Readiness source);

}  // namespace dovek_async
