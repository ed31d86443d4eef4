// Deadlines, cancellation, stops and the hand-over of processes between managers.

#include <signal.h>

#include <fstream>

#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/shell/tool_testing.h"
#include "dovek-tools/workspace/shell_process/entry.h"
#include "testing/wait_until.h"

namespace dovek_tools::shell {
namespace {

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
  EXPECT_TRUE(dovek_testing::wait_until([&] { return ::kill(std::stoi(pid_text), 0) != 0; }));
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
  run(run_shell(c, ShellArgs{.command = "sleep 30",
                             .cwd = std::nullopt,
                             .timeout_secs = std::nullopt,
                             .writable_stdin = false,
                             .yield_time_ms = 250}));  // old id 1
  shell("sleep 30", 250);                              // new id 1
  auto adopted = old->entry(1);
  auto displaced = manager->entry(1);
  ASSERT_TRUE(adopted && displaced);
  manager->adopt(*old);
  EXPECT_EQ(old->size(), 0u);
  auto running = manager->snapshot_running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].process_id, 1u);
  // The adopted process answers under the id its session knew; the one it displaced is ended,
  // not left running out of reach.
  EXPECT_EQ(manager->entry(1), adopted);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return displaced->exit_status().has_value(); }));
  EXPECT_FALSE(adopted->exit_status());
  EXPECT_EQ(content(shell("true")), "Process exited with code 0");
  EXPECT_EQ(run(manager->stop_all()), 1u);
}

class FailingRecovery : public canvas::RecoveryCancellation {
 public:
  explicit FailingRecovery(bool fail) : fail_(fail) {}
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> cancel(
      std::optional<std::string> canvas_id) override {
    asked.push_back(canvas_id.value_or("*"));
    if (fail_) co_return std::unexpected(std::string("saving still running"));
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::string> asked;

 private:
  bool fail_;
};

TEST_F(ShellTools, StopRetiresTheCanvasPreviewItServes) {
  canvas = std::make_shared<canvas::CanvasManager>(std::nullopt, manager);
  auto add_preview = [&](std::string id, uint64_t pid) {
    auto guard = run(canvas::PreviewTable::lock(canvas->previews()));
    guard.insert(std::move(id), pid);
  };
  auto previews = [&] { return run(canvas::PreviewTable::lock(canvas->previews())).size(); };

  // The recovery cannot be given up: the process runs on and the preview stays.
  auto refusing = std::make_shared<FailingRecovery>(true);
  canvas->set_recovery_cancellation(refusing);
  shell("sleep 30", 250);
  add_preview("canvas-a", 1);
  EXPECT_EQ(stop(1), "ERR Canvas could not finish saving for the update. Retry, or explicitly stop the preview.");
  EXPECT_EQ(refusing->asked, std::vector<std::string>{"canvas-a"});
  EXPECT_EQ(manager->snapshot_running().size(), 1u);
  EXPECT_EQ(previews(), 1u);

  // An unknown process leaves the table alone.
  auto giving_up = std::make_shared<FailingRecovery>(false);
  canvas->set_recovery_cancellation(giving_up);
  EXPECT_TRUE(stop(7).starts_with("ERR unknown shell process id 7;"));
  EXPECT_EQ(previews(), 1u);

  // A stop that succeeds removes the preview of its process.
  EXPECT_EQ(content(stop(1)), "Process stopped with session ID 1");
  EXPECT_EQ(giving_up->asked, std::vector<std::string>{"canvas-a"});
  EXPECT_EQ(previews(), 0u);
}

}  // namespace
}  // namespace dovek_tools::shell
