#pragma once

// A shell command that a tool call ran, with its running or exited state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "formats/codec_fwd.h"

namespace dovek_session_store::shell_command {

struct ShellRunning {
  uint64_t process_id = 0;
  friend bool operator==(const ShellRunning&, const ShellRunning&) = default;
};
struct ShellExited {
  std::optional<int32_t> code;  // written as null when the process gave none
  friend bool operator==(const ShellExited&, const ShellExited&) = default;
};

struct ShellCommandState {
  using Running = ShellRunning;
  using Exited = ShellExited;

  std::variant<Running, Exited> value;

  friend bool operator==(const ShellCommandState&, const ShellCommandState&) = default;
};

struct ShellCommand {
  std::string command;
  ShellCommandState state;

  friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};

}  // namespace dovek_session_store::shell_command

// {"running":{...}} or {"exited":{...}}: one key, the variant's name.
DOVEK_DECLARE_CODEC(dovek_session_store::shell_command::ShellCommandState);

DOVEK_DECLARE_CODEC(dovek_session_store::shell_command::ShellCommandState::Running);
DOVEK_DECLARE_CODEC(dovek_session_store::shell_command::ShellCommandState::Exited);
DOVEK_DECLARE_CODEC(dovek_session_store::shell_command::ShellCommand);
