/*
 * Registers `/statusline`, whose handler opens the field picker over the current status and lets
 * the chat continue.
 */
#include "dovek-chat/app/status_line/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"

namespace dovek_chat::app::status_line {

namespace {

using namespace commands::names;

// The outcome carries nothing from the picker; the opener gets the overlay changes and the status
// to work with.
dovek_async::Async<Outcome> statusline(Invocation, Context& c) {
  dialogs::dialog_openers::status_line_picker(c.interface.overlay_changes(), c.interface.status());
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::StatusLine,
     .name = "statusline",
     .description = "configure status line fields and colors",
     .row = 320,
     .run = statusline,
     .in_external_session = true,
     .during_turn = {.runs = Live::StatusLinePicker, .when = When::InTurnHost}},
};

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::status_line
