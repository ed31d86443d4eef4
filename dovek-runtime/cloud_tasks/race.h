#pragma once

// The waits of a cloud run: each races the awaited operation against the run's cancellation and
// its deadline. The managed-agents client blocks, so its calls run on the blocking pool with a
// stop token that the losing race fires, and the race never waits out a request's own limit.
// For .cpp files.

#include <chrono>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::cloud_tasks::race {

using Deadline = std::chrono::steady_clock::time_point;

enum class Won : uint8_t { Done, Cancelled, Deadline };

template <class T>
struct Raced {
  Won won = Won::Done;
  std::optional<T> value;  // with Done
};

// Awaits `wait`, then fires `stop`.
dovek_async::Async<void> stop_after(dovek_async::Async<void> wait, std::stop_source& stop);

// Sleeps for `d` unless the run is cancelled or its deadline comes first.
[[nodiscard]] dovek_async::Async<Won> pause(std::chrono::steady_clock::duration d,
                                            dovek_execution_contracts::cancel::CancelToken cancel, Deadline deadline);

// `f(stop token)` on `pool`; `stop` fires when the cancellation or the deadline wins.
template <class F>
[[nodiscard]] dovek_async::Async<Raced<std::invoke_result_t<F&, std::stop_token>>> blocking(
    dovek_async::Executor pool, dovek_execution_contracts::cancel::CancelToken cancel, Deadline deadline,
    std::stop_source& stop, F f) {
  using T = std::invoke_result_t<F&, std::stop_token>;
  std::optional<T> out;
  auto job =
      dovek_async::into(dovek_async::run_blocking(pool, [&f, token = stop.get_token()] { return f(token); }), out);
  auto racing = dovek_async::first_of(std::move(job), stop_after(cancel.cancelled(), stop),
                                      stop_after(dovek_async::sleep_until(deadline), stop));
  size_t first = co_await std::move(racing);
  if (first == 0) co_return Raced<T>{Won::Done, std::move(out)};
  co_return Raced<T>{first == 1 ? Won::Cancelled : Won::Deadline, std::nullopt};
}

// `op` unless the run is cancelled first (none then).
template <class T>
[[nodiscard]] dovek_async::Async<std::optional<T>> cancellable(dovek_async::Async<T> op,
                                                               dovek_execution_contracts::cancel::CancelToken cancel) {
  std::optional<T> out;
  auto racing = dovek_async::first_of(dovek_async::into(std::move(op), out), cancel.cancelled());
  if (co_await std::move(racing) == 1) co_return std::nullopt;
  co_return out;
}

}  // namespace dovek_runtime::cloud_tasks::race
