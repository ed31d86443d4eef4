#pragma once

// The chat's one table of slash commands, made of each room's registrations.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::commands {

std::span<const Command> table();
// The entry of `kind`; none when no room serves it.
const Command* find(dovek_tui::slash::SlashCommand::Kind kind);

// Whether a side conversation refuses the command.
bool main_conversation_only(dovek_tui::slash::SlashCommand::Kind kind);

// Runs the command through its entry.
[[nodiscard]] dovek_async::Async<Outcome> run(Invocation invocation, Context& ctx);

}  // namespace dovek_chat::app::commands
