/*
 * Defines the value types of a recorded shell command and how they map to keys. The state holds
 * either a process id or an exit code, so the two cannot be present together. The describe
 * overloads are told apart by their tag type and cover the plain structs, while the variant needs
 * the Codec specialization at the end.
 */
#pragma once

// A shell command that a tool call ran, with its running or exited state.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "formats/record.h"

namespace dovek_session_store::shell_command {

struct ShellRunning {
  uint64_t process_id = 0;
  friend bool operator==(const ShellRunning&, const ShellRunning&) = default;
};
struct ShellExited {
  // An empty code is not the same as 0, and the two compare unequal.
  std::optional<int32_t> code;  // written as null when the process gave none
  friend bool operator==(const ShellExited&, const ShellExited&) = default;
};

struct ShellCommandState {
  using Running = ShellRunning;
  using Exited = ShellExited;

  // A default-constructed state is Running with process_id 0, since a variant starts with its
  // first alternative. The codec maps names by this order, so a new alternative needs its name at
  // the same position there.
  std::variant<Running, Exited> value;

  friend bool operator==(const ShellCommandState&, const ShellCommandState&) = default;
};

struct ShellCommand {
  std::string command;
  ShellCommandState state;

  friend bool operator==(const ShellCommand&, const ShellCommand&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<ShellCommandState::Running>) {
  using namespace dovek_formats;
  return record<ShellCommandState::Running>("variant ShellCommandState::Running",
                                            req("process_id", &ShellCommandState::Running::process_id));
}
inline constexpr auto describe(dovek_formats::tag_t<ShellCommandState::Exited>) {
  using namespace dovek_formats;
  return record<ShellCommandState::Exited>("variant ShellCommandState::Exited",
                                           opt("code", &ShellCommandState::Exited::code, kWriteNull | kSeqRequired));
}

inline constexpr auto describe(dovek_formats::tag_t<ShellCommand>) {
  using namespace dovek_formats;
  return record<ShellCommand>("ShellCommand", req("command", &ShellCommand::command),
                              req("state", &ShellCommand::state));
}

}  // namespace dovek_session_store::shell_command

// {"running":{...}} or {"exited":{...}}: one key, the variant's name.
template <>
struct dovek_formats::Codec<dovek_session_store::shell_command::ShellCommandState> {
  static void write(Writer& w, const dovek_session_store::shell_command::ShellCommandState& v);
  static void read(In in, dovek_session_store::shell_command::ShellCommandState& out);
};
