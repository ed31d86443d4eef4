#pragma once

// While no turn runs, every user action is carried out to its end here: prompts are sent and
// their turns hosted, slash commands routed, dialog outcomes applied, and the screen cleared.

#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/idle_loop/context.h"
#include "dovek-chat/app/turn/turn_host.h"

namespace dovek_chat::app::idle_loop::idle_dispatch {

[[nodiscard]] dovek_async::Async<Outcome> dispatch_idle_step(IdleOutcome action, Context& ctx);

// Carries out what a dialog chose.
[[nodiscard]] dovek_async::Async<Outcome> dispatch_outcome(dialogs::DialogAction action, Context& ctx);

// Echoes a submitted message into the transcript, records it in the input history, anchors it
// for going back, and sends it as a turn that is hosted to its end.
[[nodiscard]] dovek_async::Async<Outcome> submit(dovek_tui::composer::Submission submission, Context& ctx);

}  // namespace dovek_chat::app::idle_loop::idle_dispatch
