#pragma once

// The slash commands this room serves: /fork.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::fork {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::fork
