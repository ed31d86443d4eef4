#pragma once

// The slash commands this room serves: /skills, and the skills and custom commands the popup offers.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::skills {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::skills
