#pragma once

// Asio for async/'s own sources: awaitables, spawning, timers, strands and per-operation
// cancellation; the awaitable operators (`a || b`) are in async/operators.h. The rest of the tree
// reaches the runtime through async/'s other headers, which name no Asio type but the awaitable
// and its executor (scripts/check keeps Asio in async/).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

#include "async/fwd.h"

// GCC 12 destroys a temporary twice when it is made inside a co_await operand and converted on
// the way (a lambda passed as a std::function parameter, for one): build the awaitable into a
// named local first, then `co_await std::move(op)`.

namespace dovek_async {

namespace asio = boost::asio;
static_assert(std::is_same_v<Async<int>, asio::awaitable<int>>, "Async<T> must be Asio's default awaitable");

}  // namespace dovek_async
