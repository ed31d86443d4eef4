#pragma once

// The slash commands this room serves: /loop, /megaplan, /megareview and /compact.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::turn {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::turn
