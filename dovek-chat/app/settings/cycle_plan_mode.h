#pragma once

// Shift+Tab while the chat is idle: plan mode off when it is on, else on.

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::settings {

// A failure to read or change the mode is shown and the chat stays idle.
[[nodiscard]] dovek_async::Async<commands::Outcome> cycle_plan_mode(commands::Context& ctx);

}  // namespace dovek_chat::app::settings
