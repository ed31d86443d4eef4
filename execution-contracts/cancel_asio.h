#pragma once

// Cancellation tokens in coroutine code (includes Asio: for .cpp files).

#include <optional>
#include <variant>

#include "async/operators.h"
#include "execution-contracts/cancel.h"

namespace dovek_execution_contracts::cancel {

// Runs `op` until it completes or the token is cancelled, whichever comes first. On
// cancellation `op` receives Asio's terminal cancellation (its pending timer, read or child
// process wait ends at once) and the result is nothing. When both are ready either may win.
template <class T>
dovek_async::Async<std::optional<T>> with_cancel(const CancelToken& token, dovek_async::Async<T> op) {
  using namespace dovek_async;
  if (token.is_cancelled()) co_return std::nullopt;
  auto cancelled = token.cancelled();
  auto race = std::move(op) || std::move(cancelled);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The same for an operation without a result: true when it completed, false when cancelled.
inline dovek_async::Async<bool> with_cancel(const CancelToken& token, dovek_async::Async<void> op) {
  using namespace dovek_async;
  if (token.is_cancelled()) co_return false;
  auto cancelled = token.cancelled();
  auto race = std::move(op) || std::move(cancelled);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

}  // namespace dovek_execution_contracts::cancel
