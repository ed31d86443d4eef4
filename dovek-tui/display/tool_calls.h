#pragma once

// What front ends show for a tool call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_protocol::v1 {
struct ShellCommand;
}

namespace dovek_formats::json {
class Value;
}

namespace dovek_tui::display::tool_calls {

struct NamespacedTool {
  std::string_view server;
  std::string_view tool;
  friend bool operator==(const NamespacedTool&, const NamespacedTool&) = default;
};

// "mcp__<server>__<tool>" split at the first "__" after the prefix (a tool name may hold "__",
// a server name never); none for any other name. Either part may be empty.
std::optional<NamespacedTool> split_namespaced(std::string_view name);

struct ToolCall {
  std::string_view name;
  const dovek_formats::json::Value* arguments;
};

// The call that the deferred-call tool "tool_call" makes: its inner "name" (1 to 1024 bytes, not
// "tool_search" or "tool_call", an MCP name split into two non-empty parts) and "arguments" (an
// object). Every other call, and a wrapper that fails a test, is returned as it came.
ToolCall effective_tool_call(std::string_view name, const dovek_formats::json::Value& arguments);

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

// `text` without its last `lines` lines (the line break before them goes too): a tool result's
// status lines for the model, which no front end shows.
std::string cut_hidden_suffix(std::string text, uint32_t lines);

}  // namespace dovek_tui::display::tool_calls
