#pragma once

// The idle loop while a server session is shown: draw, wait for the terminal or the App's
// events, turn what arrives into an action and carry it out, until the App asks to leave the
// session or for a side conversation, or something fails. The same loop serves a side
// conversation's App.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/dispatch/host_context.h"
#include "dovek-tui/status/snapshot.h"

namespace dovek_chat::app::dispatch::server_dispatch {

using idle_dispatch::Context;

namespace exit {
struct Leave {
  std::optional<std::string> open_session;  // none: quit
  // The session opened already for the switch.
  std::optional<dovek_chat::session::OpenedSession> opened{};
};
struct Side {
  side::SideRequest request;
};
struct Failed {
  std::string error;
};
}  // namespace exit
using DispatchExit = std::variant<exit::Leave, exit::Side, exit::Failed>;

inline constexpr std::string_view kNotInExternalSession =
    "This action is not supported in an external agent session. The agent uses its own configuration and tools.";

// Whether an external agent's session refuses the action: shell commands, Plan mode, implementing
// a plan, and every slash command but a few that only read or leave.
bool refused_in_external_session(const IdleOutcome& action);

[[nodiscard]] dovek_async::Async<DispatchExit> run(Context& ctx);

// The once-a-second look at the configuration (`prompt_suggestions`) while the composer awaits a
// suggestion: switched off, or the configuration unreadable, the suggestion is cancelled and dropped.
void suggestion_tick(composer::InputArea& input, const std::function<bool()>& prompt_suggestions);

inline constexpr std::string_view kExternalOwnsTranscript =
    "Native login, tools and inference history; Dovek owns this transcript and viewer.";

// The base record's operation; none: there is no record.
using BaseRecord =
    std::function<dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>>()>;

// `/status`: the live values of the session over the base record, committed as the status block;
// an external agent's session gets its three-line card. The error is the base record's failure or
// one of the terminal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> show_status(
    hosting::TranscriptWriter& out, const status_line::SessionStatus& status, Terminal& terminal,
    dovek_chat::session::ServerSession& session, const BaseRecord& base);

}  // namespace dovek_chat::app::dispatch::server_dispatch

namespace dovek_chat::app::dispatch::controls {

inline constexpr std::string_view kNoNewSession = "The Dovek server did not start a new session";

// A new, empty session on the Dovek server for the chat. Server refusals are shown as notices;
// the error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> clear(
    hosting::TranscriptWriter& out, drawing::ConversationView& conversation, status_line::SessionStatus& status,
    side::ConversationSwitch& switching, Terminal& terminal, turn::turn_host::SessionContext& session);

}  // namespace dovek_chat::app::dispatch::controls
