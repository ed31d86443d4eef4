#include "dovek-cli/cmd/app_server/shutdown_watch.h"

#include <signal.h>

#include <cerrno>
#include <chrono>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/signals.h"
#include "dovek-app-server/hub.h"
#include "process/child.h"

namespace velmora::cmd::app_server::daemon {

namespace {

using namespace std::chrono_literals;

// Never completes: a branch whose source is missing.
dovek_async::Async<void> never() {
  dovek_app_server::daemon::ShutdownFlag unset;
  co_await unset.wait();
}

dovek_async::Async<void> process_gone(pid_t pid) {
  for (;;) {
    auto alive = dovek_process::signal_pid(pid, 0);
    if (!alive && alive.error().raw_os_error() == ESRCH) co_return;
    co_await dovek_async::sleep_for(1s);
  }
}

dovek_async::Async<void> hub_stopped(std::shared_ptr<dovek_app_server::hub::SessionHub> hub) {
  if (!hub) {
    co_await never();
    co_return;
  }
  co_await hub->stopped();
}

dovek_async::Async<void> discard(dovek_async::Async<size_t> op) { (void)co_await std::move(op); }

}  // namespace

dovek_async::Async<void> watch_shutdown(std::shared_ptr<dovek_app_server::hub::SessionHub> hub,
                                        dovek_app_server::daemon::ShutdownFlag shutdown, std::optional<pid_t> watched) {
  auto outside = dovek_async::first_of(dovek_async::wait_signal(SIGTERM), dovek_async::wait_signal(SIGINT),
                                       hub_stopped(std::move(hub)));
  auto inside = dovek_async::first_of(watched ? process_gone(*watched) : never(), shutdown.wait());
  auto race = dovek_async::first_of(discard(std::move(outside)), discard(std::move(inside)));
  (void)co_await std::move(race);
  shutdown.set();
}

dovek_async::Async<void> stop_wait(dovek_app_server::daemon::ShutdownFlag stop,
                                   dovek_app_server::daemon::ShutdownFlag accepting) {
  // Set however the wait ends, cancelled with the daemon's task included: nothing stays accepting.
  struct Release {
    dovek_app_server::daemon::ShutdownFlag flag;
    ~Release() { flag.set(); }
  } release{std::move(accepting)};
  co_await stop.wait();
}

}  // namespace velmora::cmd::app_server::daemon
