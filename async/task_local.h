#pragma once

// Task-local values: a frame that follows one task across its suspensions and threads, as a
// thread-local value follows a thread. The owner keeps the frame in a thread-local pointer; the
// task's executor installs it around every handler it runs.

#include <memory>

#include "async/fwd.h"

namespace dovek_async {

// Installs `frame` as the current thread's and gives back the one it replaced.
using FrameSwap = const void* (*)(const void* frame);

// Runs `body` with `frame` installed around each of its handlers; the caller's own frame is
// back when it ends.
Async<void> run_in_frame(std::shared_ptr<const void> frame, FrameSwap swap, Async<void> body);

}  // namespace dovek_async
