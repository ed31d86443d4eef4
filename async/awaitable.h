#pragma once

// The coroutine type made complete, for the sources that define or await an Async<T> and need
// nothing else of the runtime (a coroutine's type must be complete where it is defined or
// awaited). Headers that only declare asynchronous operations include async/fwd.h instead.

#include <boost/asio/awaitable.hpp>

#include "async/fwd.h"
