#pragma once

// One operation of the integrations dialog (/plugins), run through the chat program while the
// interface stays live; its result goes to the dialog if the dialog is still open. Showing an
// account connection switches to the MCP dialog on the connections.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-tui/integrations_entry.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::plugins::integrations_host {

// The error is a failure of the terminal or of the App's events. The dialog is changed through
// `changes`.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run_integrations(
    dovek_tui::integrations_dialog::IntegrationAction request, InterfaceLoop& loop, dialogs::Changes& changes,
    Terminal& terminal, composer::terminal_input::TerminalInput& input, hosting::session_context::SessionContext& ctx);
// The same for overlays held alone, changed in place.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run_integrations(
    dovek_tui::integrations_dialog::IntegrationAction request, InterfaceLoop& loop, dialogs::Overlays& overlays,
    Terminal& terminal, composer::terminal_input::TerminalInput& input, hosting::session_context::SessionContext& ctx);

}  // namespace dovek_chat::app::plugins::integrations_host
