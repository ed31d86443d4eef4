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

// Runs `f` on the waiting loop at each delivery of `signo`, until cancelled. One registration
// serves every wait, so a delivery while `f` runs is caught and queued for the next, where a
// wait_signal per delivery would leave a moment with the default action back in place.
Async<void> on_each_signal(int signo, std::function<void()> f);

// Calls `f` on `ex` at the first delivery of `signo`; the runtime's end drops it uncalled.
void on_signal(Executor ex, int signo, std::function<void()> f);

// Calls `first` on `ex` with the first of `signos` delivered. From then until the runtime's end
// each further one runs `again` with it, inside the signal handler itself (so `again` must be
// async-signal-safe and should end the process); one that came before `first` ran gets `again`
// on `ex`. The signals are caught throughout, with no moment where their default action could
// end the process first. One such watch at a time.
void on_signals_then(Executor ex, std::vector<int> signos, std::function<void(int)> first, void (*again)(int));

}  // namespace dovek_async
