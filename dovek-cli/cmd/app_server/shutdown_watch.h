#pragma once

// The daemon's shutdown watch: the task that sets its shutdown flag at the first of SIGTERM or
// an interrupt, the hub's stop, or the end of a watched process.

#include <sys/types.h>

#include <memory>
#include <optional>

#include "async/fwd.h"
#include "dovek-app-server/daemon.h"

namespace dovek_app_server::hub {
class SessionHub;
}

namespace velmora::cmd::app_server::daemon {

// Completes once the flag is set: by one of the branches above (a watched pid is tested once a
// second with signal 0), or by whoever else sets it.
[[nodiscard]] dovek_async::Async<void> watch_shutdown(std::shared_ptr<dovek_app_server::hub::SessionHub> hub,
                                                      dovek_app_server::daemon::ShutdownFlag shutdown,
                                                      std::optional<pid_t> watched);

// The daemon's stop wait: completes once `stop` is set, and then sets `accepting`, on which the
// daemon's accept loops and their clients wait, so that they end only through it.
[[nodiscard]] dovek_async::Async<void> stop_wait(dovek_app_server::daemon::ShutdownFlag stop,
                                                 dovek_app_server::daemon::ShutdownFlag accepting);

}  // namespace velmora::cmd::app_server::daemon
