/*
 * Checks the titles given to shell commands, first from protocol records in a table, then through
 * the overload that takes a plain ShellState.
 */
#include "dovek-client/tool_calls.h"

#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_client::tool_calls {
namespace {

using dovek_protocol::v1::ShellCommand;

ShellCommand running() {
  ShellCommand c;
  c.set_running() = 42;
  return c;
}
// The optional is stored as it is, so nullopt makes an exited command without a status, distinct
// from status 0.
ShellCommand exited(std::optional<int32_t> code) {
  ShellCommand c;
  c.set_exited().code = code;
  return c;
}

TEST(ShellCommandTitle, States) {
  struct Case {
    ShellCommand command;
    std::string_view tool;
    std::optional<ShellCommandTitle> title;
  };
  // Tool names compare by exact case: a running "Shell" gets "Still running", as "shell_status"
  // does.
  const Case cases[] = {
      {ShellCommand{}, "shell", std::nullopt},
      {running(), "shell", ShellCommandTitle{"Started", true}},
      {running(), "shell_status", ShellCommandTitle{"Still running", true}},
      {running(), "Shell", ShellCommandTitle{"Still running", true}},
      {exited(0), "shell", ShellCommandTitle{"Ran", true}},
      {exited(2), "shell", ShellCommandTitle{"Exited (status 2)", false}},
      {exited(-1), "shell", ShellCommandTitle{"Exited (status -1)", false}},
      {exited(std::nullopt), "shell", ShellCommandTitle{"Terminated by signal", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_command_title(c.command, c.tool), c.title) << c.tool;
  // The parentheses around the expected title keep the comma in its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(shell_command_title(ShellState{ShellState::Kind::Exited, 0}, "shell"), (ShellCommandTitle{"Ran", true}));
  EXPECT_EQ(shell_command_title(ShellState{}, "shell"), std::nullopt);
}

}  // namespace
}  // namespace dovek_client::tool_calls
