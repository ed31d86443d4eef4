/*
 * Provides the `/status` slash command, which awaits the status display for the current session
 * and turns its result into the command's outcome.
 */
#include "dovek-chat/app/status/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/status/show_status.h"
#include "dovek-chat/app/status/status_service.h"

namespace dovek_chat::app::status {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> status(Invocation, Context& c) {
  BaseRecord base;
  // Without a status record `base` stays an empty function. With one, the snapshot is taken when
  // `base` is called, not here.
  if (auto record = c.session.status) base = [record] { return record->status_snapshot(); };
  auto op = show_status(c.out, c.interface.status(), c.terminal, *c.session.session, base);
  co_return commands::ended(co_await std::move(op));
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Status,
     .name = "status",
     .description = "show current session status",
     .row = 60,
     .run = status,
     .in_external_session = true,
     .during_turn = {.runs = Live::Status, .when = When::InTurnHost}},
};

}  // namespace

// The span refers to a static table, so callers may keep it for the whole run.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::status
