/*
 * Registers the fork command and runs it by handing the current input, watch, output and session
 * to begin, then opening a picker if one comes back.
 */
#include "dovek-chat/app/fork/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/fork/fork_host.h"

namespace dovek_chat::app::fork {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> fork_command(Invocation, Context& c) {
  auto op = begin(c.interface.input_area(), c.interface.watch(), c.out, c.session);
  auto begun = co_await std::move(op);
  if (!begun) co_return outcome::Failed{begun.error()};
  // An empty result needs nothing more: begin has already forked or put its own notice in the
  // transcript. Only an error in begun ends the command as Failed.
  if (*begun) (void)c.interface.overlay_changes().change(dialogs::change::Opened{std::move(**begun)});
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Fork,
     .name = "fork",
     .description = "fork this conversation in the current or a new Git worktree",
     .row = 110,
     .run = fork_command,
     .main_conversation_only = true,
     .during_turn = {.refused = "Fork the session once its running turn ends"}},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::fork
