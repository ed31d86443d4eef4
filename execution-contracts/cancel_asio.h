#pragma once

// Cancellation tokens in coroutine code (for .cpp files).

#include <optional>

#include "async/race.h"
#include "execution-contracts/cancel.h"

namespace dovek_execution_contracts::cancel {

// Runs `op` until it completes or the token is cancelled, whichever comes first. On
// cancellation `op` receives Asio's terminal cancellation (its pending timer, read or child
// process wait ends at once) and the result is nothing. When both are ready either may win.
// The race itself is dovek_async::first_of, so no awaitable-operator templates compile here.
template <class T>
dovek_async::Async<std::optional<T>> with_cancel(const CancelToken& token, dovek_async::Async<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  std::optional<T> out;
  auto race = dovek_async::first_of(dovek_async::into(std::move(op), out), dovek_async::quiet_until(token.readiness()));
  size_t first = co_await std::move(race);
  if (first == 0) co_return std::move(out);
  co_return std::nullopt;
}

// The same for an operation without a result: true when it completed, false when cancelled.
dovek_async::Async<bool> with_cancel(const CancelToken& token, dovek_async::Async<void> op);

}  // namespace dovek_execution_contracts::cancel
