/*
 * Declares the /rename slash command and hands its argument, with the chat's overlays, transcript,
 * terminal and session, to rename_host::begin.
 */
#include "dovek-chat/app/rename/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/rename/rename_host.h"

namespace dovek_chat::app::rename {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> rename(Invocation i, Context& c) {
  auto op = rename_host::begin(c.interface.overlay_changes(), c.out, c.terminal, *c.session.session, i.command.arg);
  // Only a terminal failure arrives here as an error. A rename that the server refuses is shown in
  // the dialog, and the command still ends with Continue.
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error().message()};
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Rename,
     .name = "rename",
     .takes = Takes::Text,
     .description = "rename the current session",
     .row = 80,
     .run = rename,
     .main_conversation_only = true,
     .in_external_session = true,
     .during_turn = {.runs = Live::Rename, .when = When::InTurnHost}},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::rename
