#pragma once

// The slash commands this room serves: /remote.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::remote {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::remote
