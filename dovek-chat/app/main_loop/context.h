#pragma once

// What the idle loop holds for its whole run: the running turn's owner, through which it reaches
// the interface around the turn, the terminal, its input and the chat's server session with its
// services. Only the loop takes it whole; the hosts it runs are handed the command table's narrower
// context.

#include <string>
#include <variant>

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/turn/host.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::main_loop::idle_dispatch {

struct Context {
  turn::TurnHost& parts;
  Terminal& terminal;
  composer::terminal_input::TerminalInput& input;
  hosting::session_context::SessionContext& session;
};

namespace outcome = commands::outcome;
using Outcome = commands::Outcome;

}  // namespace dovek_chat::app::main_loop::idle_dispatch
