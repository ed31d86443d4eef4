/*
 * Starts the daemon link's set_on or set_off and wraps what it returns.
 */
#include "dovek-chat/app/remote/remote_toggle.h"

#include "async/awaitable.h"

namespace dovek_chat::app::remote {

dovek_async::Async<ToggleOutcome> toggle_remote_control(bool enable, dovek_config::paths::Paths paths,
                                                        dovek_daemon_link::Launch launch, dovek_async::Executor pool) {
  if (enable) {
    auto op = dovek_daemon_link::remote_control::daemon::set_on(std::move(paths), std::nullopt, std::move(launch),
                                                                std::move(pool));
    // The index records which operation ran, and RemoteControl::change reads it back by number; an
    // error from set_on therefore still sits in alternative 0.
    co_return ToggleOutcome(std::in_place_index<0>, co_await std::move(op));
  }
  auto op = dovek_daemon_link::remote_control::daemon::set_off(std::move(paths), std::move(launch), std::move(pool));
  co_return ToggleOutcome(std::in_place_index<1>, co_await std::move(op));
}

}  // namespace dovek_chat::app::remote
