#pragma once

// Races, timers and detached tasks behind plain functions, so that code that only awaits them
// instantiates none of the awaitable-operator, timer or co_spawn templates itself (each costs
// seconds of compile time in every file that uses it). For .cpp files.

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/fwd.h"

namespace dovek_async {

class Waiters;

using SteadyClock = std::chrono::steady_clock;

// The index of the operation that completed first. The others get terminal cancellation and are
// awaited before this completes; when the first threw, its exception is rethrown then.
Async<size_t> first_of(Async<void> a, Async<void> b);
Async<size_t> first_of(Async<void> a, Async<void> b, Async<void> c);

// Both operations, run together, to their end. When one fails the other gets terminal
// cancellation, and the failure is rethrown once both are over.
Async<void> all_of(Async<void> a, Async<void> b);

Async<void> sleep_until(SteadyClock::time_point deadline);
Async<void> sleep_for(SteadyClock::duration d);
// The same, ended early by the next notification of `interrupt` (from any thread). One timer and
// nothing else: a stream that pauses between reads pays one wake-up a pause.
Async<void> sleep_until(SteadyClock::time_point deadline, Waiters& interrupt);

// Starts `task` on `ex`; it runs to its end on its own.
void detach(Executor ex, Async<void> task);

// Runs `task` on `ex` and blocks the calling thread, which must not be one of the runtime's,
// until it ends; its exception is rethrown here.
void block_on(Executor ex, Async<void> task);

// The executor of the awaiting coroutine.
Async<Executor> current_executor();

// `op` as an operation without a result, its value stored in `out` when it completes.
template <class T>
Async<void> into(Async<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace dovek_async
