#pragma once

// The slash commands this room serves: /mcp.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::mcp {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::mcp
