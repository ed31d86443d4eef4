#pragma once

// Process signals on the runtime. While a wait is pending the signal is caught: its default
// action (ending the process, for SIGINT) is suspended until the wait is over.

#include <functional>
#include <vector>

#include "async/fwd.h"

namespace dovek_async {

// Completes at the next delivery of `signo`.
Async<void> wait_signal(int signo);
// Completes at the next delivery of any of `signos`.
Async<void> wait_signals(std::vector<int> signos);

// Calls `f` on `ex` at the first delivery of `signo`; the runtime's end drops it uncalled.
void on_signal(Executor ex, int signo, std::function<void()> f);

}  // namespace dovek_async
