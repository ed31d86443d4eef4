#pragma once

// Races and joins of awaitables: `co_await (a || b)`, `co_await (a && b)` (for async/'s sources;
// the rest of the tree has async/race.h).

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/asio.h"

namespace dovek_async {
using namespace boost::asio::experimental::awaitable_operators;
}  // namespace dovek_async
