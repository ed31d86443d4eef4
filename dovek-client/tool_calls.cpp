/*
 * Turns the state of a shell command into a short title and a flag that is false for a signal or a
 * nonzero status. The overload for protocol messages only translates into ShellState and leaves
 * the wording to the other.
 */
#include "dovek-client/tool_calls.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_client::tool_calls {

std::optional<ShellCommandTitle> shell_command_title(const ShellState& state, std::string_view tool_name) {
  switch (state.kind) {
    case ShellState::Kind::None:
      return std::nullopt;
    case ShellState::Kind::Running:
      return ShellCommandTitle{tool_name == "shell" ? "Started" : "Still running", true};
    case ShellState::Kind::Exited:
      break;
  }
  // An exit without a code is taken as the end by a signal, so this must come before the code is
  // read.
  if (!state.exit_code) return ShellCommandTitle{"Terminated by signal", false};
  if (*state.exit_code == 0) return ShellCommandTitle{"Ran", true};
  // A code of 2 gives "Exited (status 2)".
  return ShellCommandTitle{"Exited (status " + std::to_string(*state.exit_code) + ")", false};
}

std::optional<ShellCommandTitle> shell_command_title(const dovek_protocol::v1::ShellCommand& command,
                                                     std::string_view tool_name) {
  ShellState state;
  if (command.running()) {
    state.kind = ShellState::Kind::Running;
  } else if (const auto* exited = command.exited()) {
    state = {ShellState::Kind::Exited, exited->code};
  }
  return shell_command_title(state, tool_name);
}

}  // namespace dovek_client::tool_calls
