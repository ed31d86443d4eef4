#pragma once

// One action of the MCP dialog, run through the chat program while the dialog shows its progress
// and the interface stays live. The result lands in the dialog if it is still open; a user who
// leaves a sign-in (Esc) or closes the dialog stops the waiting only: the action and the refresh
// after it go on, and the refreshed server list still reaches an open dialog.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-tui/mcp_dialog.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::mcp::mcp_action_host {

// The error is a failure of the terminal or of the App's events. The dialog is changed through
// `changes`.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run(dovek_tui::mcp_dialog::McpDialogRequest request,
                                                                       InterfaceLoop& loop, dialogs::Changes& changes,
                                                                       Terminal& terminal,
                                                                       composer::terminal_input::TerminalInput& input,
                                                                       hosting::session_context::SessionContext& ctx);
// The same for overlays held alone, changed in place.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run(dovek_tui::mcp_dialog::McpDialogRequest request,
                                                                       InterfaceLoop& loop, dialogs::Overlays& overlays,
                                                                       Terminal& terminal,
                                                                       composer::terminal_input::TerminalInput& input,
                                                                       hosting::session_context::SessionContext& ctx);

// A terminal event while an MCP action runs: true when the caller should stop waiting for it
// (another dialog is open, the MCP dialog was closed or its sign-in left).
bool stops_waiting(dialogs::Changes& changes, const dovek_tui::custom_terminal::input::Event& event);
bool stops_waiting(dialogs::Overlays& overlays, const dovek_tui::custom_terminal::input::Event& event);

}  // namespace dovek_chat::app::mcp::mcp_action_host
