#include "dovek-tools/workspace/shell/tool.h"

#include <signal.h>

#include <chrono>

#include "dovek-tools/workspace/shell/tool_testing.h"
#include "testing/wait_until.h"

namespace dovek_tools::shell {
namespace {

TEST_F(ShellTools, ForegroundCommandExits) {
  EXPECT_EQ(shell("echo hi; sleep 0.1; echo err >&2; exit 3"),
            "{\"content\":\"hi\\nerr\\nProcess exited with code 3\",\"shell_command\":{\"command\":\"echo hi; sleep "
            "0.1; echo "
            "err >&2; exit 3\",\"state\":{\"exited\":{\"code\":3}}},\"ui_hidden_suffix_lines\":1}");
  EXPECT_EQ(content(shell("pwd")), fs::canonical(dir.path()).string() + "\nProcess exited with code 0");
  EXPECT_EQ(manager->size(), 0u);
  EXPECT_EQ(content(shell("kill -9 $$")), "Process exited without an exit code\n[killed by signal]");
}

TEST_F(ShellTools, EnvironmentCarriesTheSessionButNotOwnSecrets) {
  EXPECT_EQ(content(shell("echo \"$VELMORA_DOVEK_SESSION_ID|${NORV_API_KEY-unset}|$KEEP\"")),
            "sess-1|unset|v\nProcess exited with code 0");
  auto bare = ShellProcessManager::without_session();
  bare->set_base_environment({{"PATH", "/usr/bin:/bin"}, {"VELMORA_DOVEK_SESSION_ID", "inherited"}});
  auto c = ctx();
  c.manager = bare;
  auto r = run(run_shell(c, ShellArgs{.command = "echo \"${VELMORA_DOVEK_SESSION_ID-none}\"",
                                      .cwd = std::nullopt,
                                      .timeout_secs = std::nullopt,
                                      .writable_stdin = false,
                                      .yield_time_ms = std::nullopt}));
  EXPECT_EQ(content(*r), "none\nProcess exited with code 0");
}

TEST_F(ShellTools, BackgroundProcessWithInputPollAndStop) {
  std::string started = shell("while read l; do echo got:$l; done", 250, true);
  EXPECT_EQ(started,
            "{\"content\":\"Process running with session ID 1\\nBackground process IDs are transient; use "
            "write_stdin, shell_wait, or shell_stop before your final response.\",\"shell_command\":{\"command\":"
            "\"while read l; do echo got:$l; done\",\"state\":{\"running\":{\"process_id\":1}}},"
            "\"ui_hidden_suffix_lines\":2}");
  std::string w = write(1, "a\n");
  EXPECT_TRUE(content(w).starts_with("got:a\n")) << w;
  EXPECT_EQ(manager->snapshot_running().size(), 1u);
  EXPECT_EQ(manager->snapshot_running()[0].recent_output, std::vector<std::string>{"got:a"});
  std::string s = stop(1);
  EXPECT_EQ(s,
            "{\"content\":\"Process stopped with session ID 1\",\"shell_command\":null,\"ui_hidden_suffix_lines\":0}");
  EXPECT_TRUE(wait(1).starts_with("ERR unknown shell process id 1; this handle is no longer available"));
}

TEST_F(ShellTools, WriteRefusals) {
  shell("sleep 30", 250);
  EXPECT_EQ(write(1, "x"), "ERR shell process 1 was not started with writable_stdin: true");
  shell("sleep 1; exit 4", 250, true);
  ASSERT_TRUE(dovek_testing::wait_until([&] { return manager->snapshot_running().size() == 1; }));
  EXPECT_EQ(write(2, "x"), "ERR shell process 2 has already finished; poll it to collect final output");
  EXPECT_EQ(content(wait(2)), "Process exited with code 4");
  stop(1);
}

// A process that closed its input: the write fails with the system's text, and the pipe stays
// closed for later writes.
TEST_F(ShellTools, AWriteToAClosedInputFailsOnceThenFindsItClosed) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program's entry does
  shell("exec 0<&-; sleep 30", 250, true);
  EXPECT_EQ(write(1, "x"), "ERR stdin write to shell process 1 failed: Broken pipe (os error 32)");
  EXPECT_EQ(write(1, "x"), "ERR stdin for shell process 1 is closed");
  EXPECT_EQ(content(stop(1)), "Process stopped with session ID 1");
}

TEST_F(ShellTools, WaitReturnsOnExitAndOutputEndsAtALineThatIsNotUtf8) {
  shell("sleep 1; printf 'before\\ncaf\\351\\nafter\\n'", 250);
  EXPECT_EQ(content(wait(1)), "before\nProcess exited with code 0");
}

}  // namespace
}  // namespace dovek_tools::shell
