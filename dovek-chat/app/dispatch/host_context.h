#pragma once

// What the hosts are handed by the dispatchers that call them: the chat's server session with its
// services (turn/session_context.h), and the context and outcome of one idle dispatch. Apart from
// the dispatchers, so that a host's declaration needs none of them.

#include <string>
#include <variant>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/turn/session_context.h"
#include "dovek-chat/app/turn/turn_parts.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::dispatch::idle_dispatch {

// What one dispatch holds for its whole run: the interface's parts, the writer, the loop and the
// steps it is reached through, never the App that holds them.
struct Context {
  turn::turn_host::Parts parts;
  Terminal& terminal;
  composer::terminal_input::TerminalInput& input;
  turn::turn_host::SessionContext& session;
};

namespace outcome = commands::outcome;
using Outcome = commands::Outcome;

}  // namespace dovek_chat::app::dispatch::idle_dispatch
