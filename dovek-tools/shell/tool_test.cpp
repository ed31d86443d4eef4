#include "dovek-tools/shell/tool.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/shell/output.h"
#include "formats/record.h"
#include "testing/temp_home.h"

namespace dovek_tools::shell {
namespace {

namespace fs = std::filesystem;
using shell_process::ShellProcessManager;

class ShellTools : public ::testing::Test {
 protected:
  ShellTools() { manager->set_base_environment({{"PATH", "/usr/bin:/bin"}, {"NORV_API_KEY", "k"}, {"KEEP", "v"}}); }
  ShellContext ctx() { return ShellContext{dir.path(), std::nullopt, cancel, manager, std::nullopt}; }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt.executor(), std::move(op)).wait();
  }
  std::string shell(std::string cmd, uint64_t yield = 10000, bool stdin_ = false,
                    std::optional<uint64_t> timeout = std::nullopt) {
    ShellArgs a{std::move(cmd), std::nullopt, timeout, stdin_, yield};
    auto r = run(run_shell(ctx(), a));
    return r ? *r : "ERR " + r.error().message();
  }
  std::string wait(uint64_t id, uint64_t window = 30000) {
    auto r = run(run_shell_wait(ctx(), ShellWaitArgs{id, window}));
    return r ? *r : "ERR " + r.error().message();
  }
  std::string write(uint64_t id, std::string chars) {
    auto r = run(run_write_stdin(ctx(), WriteStdinArgs{id, std::move(chars), std::nullopt}));
    return r ? *r : "ERR " + r.error().message();
  }
  std::string stop(uint64_t id) {
    auto r = run(run_shell_stop(ctx(), ShellStopArgs{id}));
    return r ? *r : "ERR " + r.error().message();
  }
  static std::string content(const std::string& json) { return read_shell_tool_output(json)->content; }

  dovek_async::Runtime rt{2};
  dovek_testing::TempDir dir;
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::shared_ptr<ShellProcessManager> manager = ShellProcessManager::for_session("sess-1");
};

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
  auto r = run(run_shell(c, ShellArgs{"echo \"${VELMORA_DOVEK_SESSION_ID-none}\""}));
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
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(write(2, "x"), "ERR shell process 2 has already finished; poll it to collect final output");
  EXPECT_EQ(content(wait(2)), "Process exited with code 4");
  stop(1);
}

TEST_F(ShellTools, WaitReturnsOnExitAndNonUtf8OutputKeepsFlowing) {
  shell("sleep 1; printf 'caf\\351\\nafter\\n'", 250);
  EXPECT_EQ(content(wait(1)), "caf\xEF\xBF\xBD\nafter\nProcess exited with code 0");
}

TEST_F(ShellTools, DeadlineAndCancelledPoll) {
  std::string r = shell("echo start; sleep 10", 5000, false, 1);
  EXPECT_EQ(r, "ERR start\nCommand exceeded its explicit 1-second deadline and was terminated.");
  EXPECT_EQ(shell("true", 250, false, 0), "ERR timeout_secs must be positive and representable as a process deadline");
  shell("sleep 30", 250);
  cancel.cancel();
  EXPECT_EQ(wait(2), "ERR Poll cancelled for session ID 2");
  EXPECT_EQ(shell("true"), "ERR shell command cancelled before launch");
  EXPECT_EQ(manager->snapshot_running().size(), 1u);
}

TEST_F(ShellTools, StopKillsTheWholeGroup) {
  fs::path marker = dir.path() / "pid";
  shell("sleep 60 & echo $! > " + marker.string() + "; trap '' TERM; wait", 300);
  std::string pid_text;
  std::ifstream(marker) >> pid_text;
  ASSERT_FALSE(pid_text.empty());
  EXPECT_EQ(content(stop(1)), "Process stopped with session ID 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(::kill(std::stoi(pid_text), 0), 0);
}

TEST_F(ShellTools, StopAllThenANewCommandRuns) {
  shell("sleep 30", 250);
  shell("sleep 30", 250);
  EXPECT_EQ(run(manager->request_stop_all()), 2u);
  EXPECT_EQ(manager->size(), 0u);
  EXPECT_EQ(content(shell("echo hi")), "hi\nProcess exited with code 0");
  EXPECT_EQ(run(manager->request_stop_all()), 0u);
  shell("sleep 30", 250);
  EXPECT_EQ(run(manager->stop_all()), 1u);
}

TEST_F(ShellTools, AdoptKeepsIdsAndNeverOrphans) {
  auto old = ShellProcessManager::for_session("old");
  old->set_base_environment({{"PATH", "/usr/bin:/bin"}});
  auto c = ctx();
  c.manager = old;
  run(run_shell(c, ShellArgs{"sleep 30", std::nullopt, std::nullopt, false, 250}));  // old id 1
  shell("sleep 30", 250);                                                            // new id 1
  manager->adopt(*old);
  EXPECT_EQ(old->size(), 0u);
  auto running = manager->snapshot_running();
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].process_id, 1u);
  EXPECT_EQ(running[1].process_id, 2u);
  EXPECT_EQ(content(shell("true")), "Process exited with code 0");
  EXPECT_EQ(run(manager->stop_all()), 2u);
}

}  // namespace
}  // namespace dovek_tools::shell
