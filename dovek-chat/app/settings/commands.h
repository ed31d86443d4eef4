#pragma once

// The slash commands this room serves: /model, /effort, /fast and /plan.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::settings {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::settings
