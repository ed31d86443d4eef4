#pragma once

// The chat's one table of slash commands, made of each room's registrations.

#include <span>

#include "dovek-chat/app/commands/command.h"

namespace dovek_chat::app::commands {

// Every entry: first those of the parser's kinds, one for each, then those known by name alone.
std::span<const Command> entries();
// The entries of the parser's kinds.
std::span<const Command> table();
// The entry of `kind`; none when no room serves it, or for Named, whose entries go by name.
const Command* find(dovek_tui::slash::SlashCommand::Kind kind);
// The entry that serves the parsed command; none when no room serves it.
const Command* find(const dovek_tui::slash::SlashCommand& command);

// Whether a side conversation refuses the command.
bool main_conversation_only(const dovek_tui::slash::SlashCommand& command);

// Runs the command through its entry among `among`.
[[nodiscard]] dovek_async::Async<Outcome> run(std::span<const Command> among, Invocation invocation, Context& ctx);
// The same among every entry.
[[nodiscard]] dovek_async::Async<Outcome> run(Invocation invocation, Context& ctx);

}  // namespace dovek_chat::app::commands
