/*
 * Runs both ways of stopping a child against real shell scripts that differ in what ends them. The
 * staged test reads the final status to tell which stage did it, and the blocking test pairs
 * signal_group with exited_within_blocking.
 */
#include "child-rpc/stop.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "child-rpc/launch.h"
#include "process/child.h"

namespace dovek_child_rpc {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<dovek_process::Child> start(const std::string& script) {
  dovek_process::Spec spec{.program = "/bin/sh", .args = {"-c", script}};
  auto child = launch(std::move(spec));
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

// Each stage is tried until the child goes; one deaf to them all is killed.
TEST(StagedStop, EachStageInTurnThenSigkill) {
  const int term[] = {SIGTERM};
  // The first stage sends nothing and gives a closed input 1 second to work; the second sends
  // SIGTERM and waits 200 ms. The deaf child thus gets its SIGKILL after about 1.2 seconds.
  const Stage stages[] = {{.signals = {}, .grace = 1s}, {.signals = term, .grace = 200ms}};
  const struct {
    const char* name;
    const char* script;
    // One of the two is set in each case: an exit code or the signal that ended the child.
    std::optional<int> code, signal;
  } cases[] = {
      {"exits once its input is closed", "read line; exit 3", 3, std::nullopt},
      {"ends at SIGTERM", "exec sleep 30", std::nullopt, SIGTERM},
      {"deaf to SIGTERM", "trap '' TERM; sleep 30", std::nullopt, SIGKILL},
  };
  dovek_async::Runtime rt(1);
  for (const auto& c : cases) {
    auto child = start(c.script);
    (void)child->in.close();
    const pid_t group = child->pid();
    dovek_async::spawn(rt.executor(), stop(child, group, stages)).wait();
    ASSERT_TRUE(child->status()) << c.name;
    dovek_process::ExitStatus status{*child->status()};
    EXPECT_EQ(status.code(), c.code) << c.name;
    EXPECT_EQ(status.signal(), c.signal) << c.name;
  }
}

TEST(StagedStop, TheBlockingWaitSaysWhetherTheChildWentInTime) {
  auto quick = start("exit 0");
  EXPECT_TRUE(exited_within_blocking(*quick, 5s));
  auto slow = start("exec sleep 30");
  // The sleep lasts far beyond the 100 ms, so the wait has to give up and leave the child running.
  EXPECT_FALSE(exited_within_blocking(*slow, 100ms));
  const int kill[] = {SIGKILL};
  // The pid serves as group id because launch makes the child a group leader.
  EXPECT_EQ(signal_group(slow->pid(), kill), 0);
  EXPECT_TRUE(exited_within_blocking(*slow, 5s));
}

}  // namespace
}  // namespace dovek_child_rpc
