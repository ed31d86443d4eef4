#pragma once

// Descriptors that someone else owns, awaited together without a thread: poll(2) as an
// awaitable, for a library that names the sockets it waits on and reads them itself.

#include <chrono>
#include <optional>
#include <span>

#include "async/fwd.h"

namespace dovek_async {

class Waiters;

struct FdWait {
  int fd = -1;
  bool read = false;   // wanted
  bool write = false;  // wanted
  // Set by the wait: what the descriptor is ready for (an error or hang-up counts as both).
  bool readable = false;
  bool writable = false;
};

// Completes once one of `fds` is ready for what it wants, at `deadline`, or at the next
// notification of `interrupt`, whichever comes first; the descriptors stay open and are watched
// no longer. Per-operation cancellation of the awaiting coroutine ends it with an exception.
Async<void> wait_fds(std::span<FdWait> fds, std::optional<std::chrono::steady_clock::time_point> deadline,
                     Waiters* interrupt);

}  // namespace dovek_async
