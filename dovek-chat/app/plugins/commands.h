#pragma once

// The slash commands this room serves: /plugins.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::plugins {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::plugins
