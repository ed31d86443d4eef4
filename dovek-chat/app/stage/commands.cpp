/*
 * Registers the command that opens the agents stage, with one handler for an idle conversation and
 * one for a running turn. Both await the same run function; they differ in the options they pass
 * and in how they report its error.
 */
#include "dovek-chat/app/stage/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/stage/stage_host.h"

namespace dovek_chat::app::stage {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> agents(Invocation, Context& c) {
  auto op = run(c.interface.turn(), c.terminal, c.interface.terminal_input(), c.session);
  co_return commands::ended(co_await std::move(op));
}

// The turn goes on beside the stage; the turn's loop sees its end once the stage closes.
dovek_async::Async<IoResult> live_agents(std::string_view, commands::LiveContext& c) {
  // turn_ended lets the stage tell a turn that is over from one whose prompt is still being sent.
  auto op = run(c.turn, c.terminal, c.input, c.session, Options{.during_turn = true, .turn_ended = c.turn_ended});
  if (auto r = co_await std::move(op); !r)
    co_return IoResult(std::unexpected(IoError::custom(dovek_fs::io::ErrorKind::Other, r.error())));
  co_return IoResult{};
}

// run serves the idle case and live the in-turn one.
constexpr commands::Command kCommands[] = {
    {.kind = K::Agents,
     .name = "agents",
     .description = "open Roriro Dizad Oridavi to switch saved and live sessions",
     .row = 50,
     .run = agents,
     .main_conversation_only = true,
     .during_turn = {.runs = Live::AgentsStage, .when = When::InTurnHost, .live = live_agents}},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::stage
