#pragma once

// Races, timers and detached tasks behind plain functions, so that code that only awaits them
// instantiates none of the awaitable-operator, timer or co_spawn templates itself (each costs
// seconds of compile time in every file that uses it). For .cpp files.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/fwd.h"

namespace dovek_async {

class Waiters;
struct Readiness;
namespace detail {
struct StartBranch;
}  // namespace detail

using SteadyClock = std::chrono::steady_clock;

// A wait whose cancellation is its result, not an exception: no error when what it waited for
// came, and the error that ended it otherwise (the one its throwing form throws). A race cancels
// its losers as a matter of course, and an exception for each, rethrown by every frame on its way
// out, cost more than the rest of the race.
struct Quiet {
  Async<boost::system::error_code> wait;
};

// The same as sleep_until, sleep_for and until_ready, as quiet waits.
Quiet quiet_sleep_until(SteadyClock::time_point deadline);
Quiet quiet_sleep_for(SteadyClock::duration d);
Quiet quiet_until(Readiness source);

// An operand of a race: an operation, or a quiet wait.
class Branch {
 public:
  // Implicit: any operation is an operand as it stands.
  Branch(Async<void> op) : op_(std::move(op)) {}
  Branch(Quiet wait) : wait_(std::move(wait.wait)), quiet_(true) {}

 private:
  friend struct detail::StartBranch;
  Async<void> op_;
  Async<boost::system::error_code> wait_;
  bool quiet_ = false;
};

// The index of the operation that completed first. The others get terminal cancellation and are
// awaited before this completes; when the first threw, its exception is rethrown then. A quiet
// wait that came first by its cancellation (the race's own was cancelled) ends it with the error
// its throwing form would have thrown.
Async<size_t> first_of(Branch a, Branch b);
Async<size_t> first_of(Branch a, Branch b, Branch c);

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
