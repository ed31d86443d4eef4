#pragma once

// /login and /logout: the sign-in dialog's answer applied to the running interface. The same
// account is only reported; another account leaves the old session for a new one, since the old
// one belongs to the old account. A session the desktop application manages refuses both.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/account/account_auth/dialog.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/hosting/turn_host_names.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/app/live_turn/live_turn.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::account::account_auth_host {

inline constexpr std::string_view kDesktopNotice =
    "Manage this session in Desktop. Open a CLI session to change CLI sign-in or remote control.";

// What a sign-in acts on: another account's starts a new session, and the loop drops the old
// one's state while its transcript is reset here; the sign-in dialog reads the working indicator
// and has the loop stand its clock still.
struct Parts {
  hosting::TranscriptWriter& out;
  InterfaceLoop& loop;
  const turn::LiveTurn& live_turn;
};

// Whether the session is the desktop application's, in which case the notice was committed.
[[nodiscard]] std::expected<bool, IoError> desktop_notice(hosting::TranscriptWriter& out, Terminal& terminal,
                                                          const dovek_chat::session::ServerSession& session);

// "Logged in as {}." for the same account; for another, a new session on the server and the
// interface's per-session state reset. The error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> apply_sign_in(
    const account_auth::AccountAuthSuccess& success, Parts parts, Terminal& terminal,
    hosting::session_context::SessionContext& ctx);

enum class Completed : uint8_t { NotSignedIn, SignedIn };
// The dialog's answer applied, and the host's account record refreshed after a sign-in.
[[nodiscard]] dovek_async::Async<std::expected<Completed, std::string>> complete(
    std::optional<account_auth::AccountAuthSuccess> answer, Parts parts, Terminal& terminal,
    hosting::session_context::SessionContext& ctx);

// One application event while idle or while a host waits on a long operation: a sign-in request
// runs the dialog in the inline viewport and is answered, another account's sign-in is applied,
// and any other event is handled as when idle.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> route_wait_event(
    Parts parts, Terminal& terminal, composer::terminal_input::TerminalInput& input,
    hosting::session_context::SessionContext& ctx, event::AppEvent event);

// /login, or /logout when `sign_out`.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run(bool sign_out, Parts parts, Terminal& terminal,
                                                                       composer::terminal_input::TerminalInput& input,
                                                                       hosting::session_context::SessionContext& ctx);

}  // namespace dovek_chat::app::account::account_auth_host
