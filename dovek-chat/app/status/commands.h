#pragma once

// The slash commands this room serves: /status.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::status {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::status
