#pragma once

// The one JSON result of the four shell tools.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "session-store/records/shell_command.h"

namespace dovek_formats {
struct ReadError;
}

namespace dovek_tools::shell {

struct ShellToolOutput {
  std::optional<dovek_session_store::shell_command::ShellCommand> shell_command;
  std::string content;                 // kept output followed by the runner's status lines
  uint8_t ui_hidden_suffix_lines = 0;  // how many of content's last lines are those status lines
  friend bool operator==(const ShellToolOutput&, const ShellToolOutput&) = default;
};

// Compact JSON, keys sorted: {"content":..,"shell_command":..|null,"ui_hidden_suffix_lines":..}.
std::string shell_result_json(ShellToolOutput output);

// Reads a tool's output text back.
[[nodiscard]] std::expected<ShellToolOutput, dovek_formats::ReadError> read_shell_tool_output(std::string_view text);

}  // namespace dovek_tools::shell

DOVEK_DECLARE_CODEC(dovek_tools::shell::ShellToolOutput);
