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
#include "dovek-chat/app/main_loop/context.h"

namespace dovek_chat::app::main_loop::server_dispatch {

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

}  // namespace dovek_chat::app::main_loop::server_dispatch
