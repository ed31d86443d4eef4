/*
 * Holds the one-row command table and the coroutine that its row runs. The coroutine opens the
 * dialog, runs a list action to its end, and maps an error to a failed outcome and success to
 * carrying on with the chat.
 */
#include "dovek-chat/app/plugins/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/plugins/integrations_host.h"
#include "dovek-tui/integrations_dialog.h"

namespace dovek_chat::app::plugins {

namespace {

using namespace commands::names;

// The integrations dialog runs here, with the terminal's input.
dovek_async::Async<Outcome> plugins(Invocation, Context& c) {
  auto& changes = c.interface.overlay_changes();
  (void)changes.change(dialogs::change::Opened{dovek_tui::integrations_dialog::IntegrationsDialog()});
  // Comes after the dialog is opened, since the listing's result goes to a dialog that is already
  // there.
  auto op = integrations_host::run_integrations(dovek_tui::integrations_dialog::ListAction{}, c.interface.loop(),
                                                changes, c.terminal, c.interface.terminal_input(), c.session);
  if (auto r = co_await std::move(op); !r) co_return outcome::Failed{r.error()};
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Plugins,
     .name = "plugins",
     .description = "browse and manage organization plugins",
     .row = 150,
     .run = plugins},
};

}  // namespace

// The span views a constant array of static storage, so it stays valid after the call.
std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::plugins
