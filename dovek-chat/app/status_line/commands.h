#pragma once

// The slash commands this room serves: /statusline.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::status_line {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::status_line
