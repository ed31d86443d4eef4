#include "dovek-tools/workspace/user_shell.h"

namespace dovek_tools::user_shell {
namespace {

using dovek_session_store::format::UserShellStatus;
using shell_process::ShellRunOutput;
using shell_process::ShellRunState;

TEST(UserShell, LatestLine) {
  EXPECT_EQ(latest_line("done\n\n   \n"), "done");
  EXPECT_EQ(latest_line("a\r\nb\r\n"), "b");
  EXPECT_EQ(latest_line(""), std::nullopt);
  EXPECT_EQ(latest_line(" \n\t\n"), std::nullopt);
  EXPECT_EQ(latest_line("  x  "), "x");
  std::string long_line;
  for (int i = 0; i < 121; ++i) long_line += "\xC3\xA9";
  EXPECT_EQ(*latest_line(long_line), long_line.substr(0, 240) + "\xE2\x80\xA6");
  EXPECT_EQ(*latest_line(long_line.substr(0, 240)), long_line.substr(0, 240));
}

TEST(UserShell, Execution) {
  auto run = [](ShellRunState::Kind k, std::optional<int32_t> code, bool success) {
    ShellRunOutput o;
    o.content = "out";
    o.state = ShellRunState{k, code};
    o.success = success;
    return shell_process::RunResult(o);
  };
  auto r = execution("ls", run(ShellRunState::Exited, 0, true));
  EXPECT_EQ(r.status, UserShellStatus::Completed);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(execution("x", run(ShellRunState::Exited, 3, false)).exit_code, 3);
  EXPECT_EQ(execution("x", run(ShellRunState::Exited, std::nullopt, false)).status, UserShellStatus::Failed);
  EXPECT_EQ(execution("x", run(ShellRunState::DeadlineExceeded, std::nullopt, false)).status,
            UserShellStatus::TimedOut);
  EXPECT_EQ(execution("x", run(ShellRunState::CancelledByUser, std::nullopt, false)).status,
            UserShellStatus::Cancelled);
  EXPECT_EQ(execution("x", run(ShellRunState::Running, std::nullopt, false)).status, UserShellStatus::Failed);
  auto failed = execution("x", shell_process::RunResult(std::unexpected(shell_process::types::ShellProcessError{
                                   shell_process::types::ShellProcessError::SpawnFailed{"boom"}})));
  EXPECT_EQ(failed.output, "spawn failed: boom");
  EXPECT_EQ(failed.status, UserShellStatus::Failed);
  EXPECT_EQ(failed.exit_code, std::nullopt);
}

}  // namespace
}  // namespace dovek_tools::user_shell
