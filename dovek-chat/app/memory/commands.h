#pragma once

// The slash commands this room serves: /remember, /forget and /memory.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::memory {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::memory
