#pragma once

// Runs an asynchronous operation to its end from a test's own thread and gives its value.

#include <optional>
#include <utility>

#include "async/race.h"

namespace dovek_testing {

template <class T>
T block_on_value(dovek_async::Executor ex, dovek_async::Async<T> op) {
  std::optional<T> out;
  dovek_async::block_on(ex, dovek_async::into(std::move(op), out));
  return std::move(*out);
}

}  // namespace dovek_testing
