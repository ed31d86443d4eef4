#include "dovek-chat/app/stage/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/stage/stage_host.h"

namespace dovek_chat::app::stage {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> agents(Invocation, Context& c) {
  auto& p = c.interface;
  auto op = run(account::account_auth_host::Parts{c.out, p.loop(), p.live_turn()}, p.background(), p.conversation(),
                p.switching(), c.terminal, c.interface.terminal_input(), c.session);
  co_return commands::ended(co_await std::move(op));
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Agents,
     .name = "agents",
     .description = "open Roriro Dizad Oridavi to switch saved and live sessions",
     .row = 50,
     .run = agents,
     .main_conversation_only = true,
     .during_turn = {.runs = Live::AgentsStage, .when = When::InTurnHost}},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::stage
