/*
 * Binds `/remote` to remote_host::run through a table of one command, turning an error into a
 * Failed outcome and success into Continue.
 */
#include "dovek-chat/app/remote/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/remote/remote_host.h"

namespace dovek_chat::app::remote {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> remote(Invocation i, Context& c) {
  // The invocation is held by value, so it stays in the coroutine's frame while the run is
  // suspended.
  auto op = remote_host::run(i.command.arg, c.interface.turn(), c.terminal, c.interface.terminal_input(), c.session);
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Remote,
     .name = "remote",
     .takes = Takes::FirstWord,
     .description = "show remote control, or turn it on or off",
     .row = 260,
     .run = remote,
     .main_conversation_only = true},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::remote
