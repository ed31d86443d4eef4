#pragma once

// An operation raced against a call's cancellation through the plain race functions of
// async/race.h, so the caller instantiates no awaitable-operator templates (for .cpp files).

#include <optional>

#include "async/race.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::cancel_race {

// The value of `op`, or nothing when `token` was cancelled first (`op` then gets terminal
// cancellation: a waiting read or child process wait ends at once).
template <class T>
dovek_async::Async<std::optional<T>> or_cancelled(const dovek_execution_contracts::cancel::CancelToken& token,
                                                  dovek_async::Async<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  std::optional<T> out;
  auto body = dovek_async::into(std::move(op), out);
  auto cancelled = dovek_async::quiet_until(token.readiness());
  auto race = dovek_async::first_of(std::move(body), std::move(cancelled));
  if (co_await std::move(race) == 1) co_return std::nullopt;
  co_return out;
}

}  // namespace dovek_tools::cancel_race
