#pragma once

// What front ends show for a tool call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_protocol::v1 {
struct ShellCommand;
}

namespace dovek_client::tool_calls {

struct ShellCommandTitle {
  std::string title;
  bool ok = false;  // false for a non-zero exit status or an exit without one
  friend bool operator==(const ShellCommandTitle&, const ShellCommandTitle&) = default;
};

// A command's reported state: none, running, or exited with a status when it gave one.
struct ShellState {
  enum class Kind : uint8_t { None, Running, Exited };
  Kind kind = Kind::None;
  std::optional<int32_t> exit_code;
};

// "Started" (the shell tool) or "Still running" for a running command, "Ran" for exit status 0,
// "Exited (status N)" for another status, "Terminated by signal" without one; none when the
// command reports no state.
std::optional<ShellCommandTitle> shell_command_title(const dovek_protocol::v1::ShellCommand& command,
                                                     std::string_view tool_name);
// The same for a state taken from another record than the protocol's.
std::optional<ShellCommandTitle> shell_command_title(const ShellState& state, std::string_view tool_name);

}  // namespace dovek_client::tool_calls
