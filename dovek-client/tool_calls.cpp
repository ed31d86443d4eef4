#include "dovek-client/tool_calls.h"

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_client::tool_calls {

std::optional<ShellCommandTitle> shell_command_title(const dovek_protocol::v1::ShellCommand& command,
                                                     std::string_view tool_name) {
  if (command.running()) return ShellCommandTitle{tool_name == "shell" ? "Started" : "Still running", true};
  const auto* exited = command.exited();
  if (!exited) return std::nullopt;
  if (!exited->code) return ShellCommandTitle{"Terminated by signal", false};
  if (*exited->code == 0) return ShellCommandTitle{"Ran", true};
  return ShellCommandTitle{"Exited (status " + std::to_string(*exited->code) + ")", false};
}

}  // namespace dovek_client::tool_calls
