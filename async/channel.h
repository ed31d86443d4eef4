#pragma once

// Queues between tasks: Asio's thread-safe channel (for .cpp files).

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "async/asio.h"

namespace dovek_async {

// A thread-safe one-shot wake-up: any thread may try_send; one coroutine awaits async_receive.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace dovek_async
