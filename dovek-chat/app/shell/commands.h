#pragma once

// The slash commands this room serves: /stop and /ps.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::shell {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::shell
