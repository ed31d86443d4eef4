#pragma once

// Races and joins of awaitables: `co_await (a || b)`, `co_await (a && b)` (for .cpp files).

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/asio.h"

namespace dovek_async {
using namespace boost::asio::experimental::awaitable_operators;
}  // namespace dovek_async
