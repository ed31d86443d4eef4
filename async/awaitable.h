#pragma once

// The coroutine type and the executor made complete, for the sources that define or await an
// Async<T>, or pass an Executor on, and need nothing else of the runtime (both types must be
// complete there). Headers that only declare asynchronous operations include async/fwd.h.

#include <boost/asio/awaitable.hpp>

#include "async/fwd.h"
