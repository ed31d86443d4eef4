#pragma once

// The slash commands the chat answers itself: /quit, /clear, /status, /changelog, /theme,
// /appearance, and a name no command has.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::dispatch {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::dispatch
