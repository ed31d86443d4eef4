#pragma once

// The slash commands this room serves: /diff.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::git_diff {

std::span<const commands::Command> slash_commands();

}  // namespace dovek_chat::app::git_diff
