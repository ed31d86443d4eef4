#pragma once

// The step that turns remote control on or off.

#include <expected>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "daemon-link/remote_control/daemon.h"

namespace dovek_chat::app::remote {

// set_on's outcome when turning on, set_off's when turning off; handed back unchanged.
using ToggleOutcome = std::variant<std::expected<dovek_daemon_link::remote_control::daemon::OnOutcome, std::string>,
                                   std::expected<std::string, std::string>>;

[[nodiscard]] dovek_async::Async<ToggleOutcome> toggle_remote_control(bool enable, dovek_config::paths::Paths paths,
                                                                      dovek_daemon_link::Launch launch,
                                                                      dovek_async::Executor pool);

}  // namespace dovek_chat::app::remote
