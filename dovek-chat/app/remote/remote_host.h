#pragma once

// /remote: whether this machine can be reached from the user's other devices, and turning that on
// or off. A change can take a while and may need a sign-in of its own, so it is waited for with a
// working indicator, Esc stops the waiting (the change itself goes on in the chat program), and
// the App's events keep flowing meanwhile.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-chat/app/turn/session_context.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}

namespace dovek_chat::app::remote::remote_host {

inline constexpr std::string_view kUsage = "Usage: /remote [on|off|status]";
inline constexpr std::string_view kStopped = "Stopped waiting. `/remote` shows what remote control is doing.";
inline constexpr std::string_view kNotSignedIn = "Remote control is not connected: you did not sign in.";

// "Turning remote control on… Esc stops waiting." and the same with off.
std::string waiting_line(bool on);

// How one wait for a change ended.
struct Waited {
  enum class Kind : uint8_t { Stopped, Failed, Done, NeedsSignIn };
  Kind kind = Kind::Stopped;
  std::string message;
};

// Waits for one change. The error is a failure of the terminal or of the App's events.
[[nodiscard]] dovek_async::Async<std::expected<Waited, std::string>> wait(
    bool on, turn::TurnHost& host, Terminal& terminal, composer::terminal_input::TerminalInput& input,
    turn::turn_host::SessionContext& ctx);

// A key while waiting: routed as during a turn (Esc and Ctrl+C cancel the wait); only clearing
// the screen is acted on.
[[nodiscard]] IoResult key(turn::TurnHost& host, Terminal& terminal,
                           const dovek_tui::custom_terminal::input::Event& event,
                           const turn::turn_host::SessionContext& ctx);

// The command with its argument as typed.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> run(std::string_view argument, turn::TurnHost& host,
                                                                       Terminal& terminal,
                                                                       composer::terminal_input::TerminalInput& input,
                                                                       turn::turn_host::SessionContext& ctx);

}  // namespace dovek_chat::app::remote::remote_host
