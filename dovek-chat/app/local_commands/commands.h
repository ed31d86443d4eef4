#pragma once

// The slash commands the chat answers without its session: /quit, /changelog, /theme,
// /appearance, and a name no command has.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::local_commands {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::local_commands
