#pragma once

// The idle loop takes a watched turn up: why it started, the events it sent while the interface
// was busy, then the turn followed like one of the interface's own until it ends.

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/watch/watched_turn.h"

namespace dovek_chat::app::watch {

// A megaplan's turn is shown in plan mode, as the user would have started it.
bool shows_plan_mode(const event::TurnCause& cause);

// The text the turn started from, kept as the App's last prompt while the turn is followed.
std::string first_text(const event::TurnCause& cause);

[[nodiscard]] dovek_async::Async<commands::Outcome> take_up(WatchedTurn turn, commands::Context& ctx);

}  // namespace dovek_chat::app::watch
