#pragma once

// A composer line that starts with "!" runs in the session's shell on the server. While it runs
// the working indicator shows it, Esc or Ctrl+C stop it, the App's other events are applied as
// while idle, and the finished command becomes its cell in the transcript.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/turn/host.h"
#include "dovek-client/cancel.h"

namespace dovek_chat::app::ui {
class Sender;
}

namespace dovek_chat::app::shell::shell_host {

inline constexpr std::string_view kEmptyCommand = "type a command after !";
inline constexpr std::string_view kRunningLabel = "Running shell command";

struct ShellInput {
  std::string command;  // the text to run
  std::string typed;    // the submitted composer line
};

// Records the line in the input history; a blank command gets its hint line and is not started,
// another starts the working indicator with the command as its details line.
[[nodiscard]] std::expected<bool, IoError> begin(commands::Context& ctx, const ShellInput& input);

// Esc and Ctrl+C stop the command through `cancel`; the end of the terminal's input (none) stops
// it too and answers false: the terminal is no longer watched.
bool on_term_event(const std::optional<dovek_tui::custom_terminal::input::Event>& event,
                   const dovek_client::cancel::Cancellation& cancel);

// The command's progress (by `command_id`) updates the details line or fills `result`; every other
// event is applied as while idle.
[[nodiscard]] IoResult on_server_event(InterfaceLoop& loop, ui::Sender& send, Terminal& terminal,
                                       std::string_view command_id, event::AppEvent event,
                                       std::optional<event::ShellExecution>& result);
[[nodiscard]] IoResult on_server_event(InterfaceLoop& loop, turn::LiveTurn& turn, Terminal& terminal,
                                       std::string_view command_id, event::AppEvent event,
                                       std::optional<event::ShellExecution>& result);

// Stops the indicator, looks the git data up again and commits the command's cell when there is a
// result; the outcome is continue while `watched`, quit when the terminal's input has ended.
[[nodiscard]] std::expected<commands::Outcome, IoError> finish(hosting::TranscriptWriter& out, ui::Sender& send,
                                                               Terminal& terminal,
                                                               std::optional<event::ShellExecution> result,
                                                               bool watched);
[[nodiscard]] std::expected<commands::Outcome, IoError> finish(hosting::TranscriptWriter& out, turn::LiveTurn& turn,
                                                               status_line::SessionStatus& status, Terminal& terminal,
                                                               std::optional<event::ShellExecution> result,
                                                               bool watched);

// The whole run of one "!" command from the idle loop.
[[nodiscard]] dovek_async::Async<commands::Outcome> run(ShellInput input, commands::Context& ctx);

}  // namespace dovek_chat::app::shell::shell_host
