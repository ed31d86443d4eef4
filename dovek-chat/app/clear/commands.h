#pragma once

// The slash commands this room serves: /clear.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::clear {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::clear
