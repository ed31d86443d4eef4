#pragma once

// The slash commands this room serves: /login and /logout.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::account {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::account
