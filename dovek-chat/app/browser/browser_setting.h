#pragma once

// A choice of the browser settings dialog carried out from the idle loop.

#include <cstdint>

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::browser {

// Runs the setting `action` with the screen kept drawn, then opens the dialog again.
[[nodiscard]] dovek_async::Async<commands::Outcome> run_setting(int32_t action, commands::Context& ctx);

}  // namespace dovek_chat::app::browser
