#pragma once

// Races of asynchronous operations without the awaitable operators in every source: the one
// instantiation lives in operation_races.cpp. For .cpp files.

#include <chrono>
#include <cstddef>
#include <optional>

#include "async/awaitable.h"
#include "async/fwd.h"

namespace dovek_mcp::race {

// Runs the operations together; the first to finish wins and the others are cancelled.
// Returns the winner's index.
dovek_async::Async<size_t> first(dovek_async::Async<void> a, dovek_async::Async<void> b);
dovek_async::Async<size_t> first(dovek_async::Async<void> a, dovek_async::Async<void> b, dovek_async::Async<void> c);
// Both to their end.
dovek_async::Async<void> both(dovek_async::Async<void> a, dovek_async::Async<void> b);
// The longest wait that ends: a longer one's deadline would not be representable, so it never
// ends. Limits given in seconds are held to it before they become finer units.
inline constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24 * 365 * 100);
// Completes after `d`, or never when `d` is longer than kLongestWait.
dovek_async::Async<void> sleep(std::chrono::steady_clock::duration d);

// Stores the result of `op` in `out` (which outlives the race).
template <class T>
dovek_async::Async<void> into(dovek_async::Async<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace dovek_mcp::race
