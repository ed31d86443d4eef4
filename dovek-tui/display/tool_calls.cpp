/*
 * Works out what to show for a tool call: the tool really meant, the title of a shell command and
 * the text left after hidden lines are cut. effective_tool_call looks inside a "tool_call" wrapper
 * and falls back to the outer call whenever the inner one is malformed. The two
 * shell_command_title overloads share one set of titles, the protocol one first reducing its
 * message to a ShellState.
 */
#include "dovek-tui/display/tool_calls.h"

#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/json_value.h"

namespace dovek_tui::display::tool_calls {

namespace {
constexpr std::string_view kMcpPrefix = "mcp__";
constexpr size_t kMaxInnerNameBytes = 1024;
}  // namespace

// The first "__" after the prefix splits the name, so "mcp__a__b__c" gives server "a" and tool
// "b__c". Either part may be empty here; effective_tool_call refuses that itself.
std::optional<NamespacedTool> split_namespaced(std::string_view name) {
  if (!name.starts_with(kMcpPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kMcpPrefix.size());
  const size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  return NamespacedTool{.server = rest.substr(0, sep), .tool = rest.substr(sep + 2)};
}

// The result's arguments point into the value passed in, which must outlive it.
ToolCall effective_tool_call(std::string_view name, const dovek_formats::json::Value& arguments) {
  const ToolCall unchanged{.name = name, .arguments = &arguments};
  if (name != "tool_call" || !arguments.is_object()) return unchanged;
  const auto* inner = arguments.find("name");
  if (!inner || !inner->is_string()) return unchanged;
  const std::string& inner_name = inner->as_string();
  if (inner_name.empty() || inner_name.size() > kMaxInnerNameBytes) return unchanged;
  // Unwrapping goes one level deep, so a wrapper naming another wrapper is shown as the outer
  // call.
  if (inner_name == "tool_search" || inner_name == "tool_call") return unchanged;
  if (inner_name.starts_with(kMcpPrefix)) {
    auto split = split_namespaced(inner_name);
    if (!split || split->server.empty() || split->tool.empty()) return unchanged;
  }
  const auto* inner_args = arguments.find("arguments");
  if (!inner_args || !inner_args->is_object()) return unchanged;
  return ToolCall{.name = inner_name, .arguments = inner_args};
}

// The flag is true while the command runs or when it exited with 0, and false for any other
// ending.
std::optional<ShellCommandTitle> shell_command_title(const ShellState& state, std::string_view tool_name) {
  switch (state.kind) {
    case ShellState::Kind::None:
      return std::nullopt;
    case ShellState::Kind::Running:
      return ShellCommandTitle{tool_name == "shell" ? "Started" : "Still running", true};
    case ShellState::Kind::Exited:
      break;
  }
  // An exit without a code is taken as death by signal, so this test must come before the code is
  // read.
  if (!state.exit_code) return ShellCommandTitle{"Terminated by signal", false};
  if (*state.exit_code == 0) return ShellCommandTitle{"Ran", true};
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

// Drops the last `lines` line feeds and what follows each: "a\nb\nc" with 1 gives "a\nb", with 2
// gives "a" and with 3 gives an empty string. A final line feed counts as one of them.
std::string cut_hidden_suffix(std::string text, uint32_t lines) {
  if (lines == 0) return text;
  size_t at = text.size();
  for (uint32_t i = 0; i < lines; ++i) {
    // At 0 the subtraction below would wrap round and make rfind search the whole text again.
    if (at == 0) return {};
    auto nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return {};
    at = nl;
  }
  text.resize(at);
  return text;
}

}  // namespace dovek_tui::display::tool_calls
