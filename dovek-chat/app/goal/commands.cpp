/*
 * Registers `/goal` as a slash command: the table entry points at a coroutine that hands the typed
 * argument to run_goal and converts its result to an Outcome.
 */
#include "dovek-chat/app/goal/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/goal/run.h"

namespace dovek_chat::app::goal {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> goal(Invocation i, Context& c) {
  auto op = run_goal(c.out, c.terminal, c.session, i.command.arg);
  co_return commands::ended(co_await std::move(op));
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Goal,
     .name = "goal",
     .takes = Takes::Text,
     .description = "set or manage a persistent goal",
     .row = 210,
     .run = goal,
     .main_conversation_only = true},
};

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the whole
// program.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::goal
