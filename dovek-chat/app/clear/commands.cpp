/*
 * Registers /clear, also typed /reset, with a handler that awaits `clear` and turns its result
 * into Continue or Failed.
 */
#include "dovek-chat/app/clear/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/clear/clear.h"

namespace dovek_chat::app::clear {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> run(Invocation, Context& c) {
  auto& p = c.interface;
  auto op = clear(c.out, p.loop(), c.terminal, c.session);
  co_return commands::ended(co_await std::move(op));
}

// With no `during_turn` given, `runs` stays Handled and `runs_during_turn` returns false in every
// mode, so the command waits.
constexpr commands::Command kCommands[] = {
    {.kind = K::Clear,
     .name = "clear",
     .also = {"reset"},
     .description = "reset the chat history",
     .row = 130,
     .run = run,
     .main_conversation_only = true,
     .in_external_session = true},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::clear
