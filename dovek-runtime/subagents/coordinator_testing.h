#pragma once

// Children in this process for the coordinator's tests: a worker factory whose workers do what
// their task's first word says, and a fixture that runs a coordinator on a runtime of its own.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "dovek-runtime/subagents/root_sync.h"
#include "dovek-runtime/subagents/subagents.h"

namespace dovek_runtime::subagents::test_support {

// A turn's first word decides it:
//   "hold ..."    until released (completed) or cancelled (interrupted);
//   "ignore ..."  until released, whatever the cancellation;
//   "stuck ..."   until released, and the worker's shutdown then hangs until unstuck;
//   "tell ..."    sends the rest to /root through the child's own link, then completes;
//   "fail ..."    fails with "turn failed";
//   "throw ..."   throws something that is no std::exception;
//   anything else completes at once with "done: " and the message.
// A spawn's first word also decides its creation: "nocreate" fails it with "no worker", and
// "slowcreate" holds it until cancelled; "throwprepare" and "throwcreate" throw something that is
// no std::exception from the preparation and from the creation.
class FakeFactory : public AgentWorkerFactory, public std::enable_shared_from_this<FakeFactory> {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, std::string>> canonical_workdir(
      RootContext context, SpawnAgentArgs request) override;
  [[nodiscard]] dovek_async::Async<std::expected<std::unique_ptr<AgentWorker>, std::string>> create(
      ChildSpec spec) override;
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> shutdown() override;

  // Ends the held turn of the child `id` (all of its held turns to come too).
  void release(const std::string& id);
  // Lets the hanging shutdown of the child `id`'s worker end.
  void unstick(const std::string& id);
  // The inputs of the child's turns so far, as texts ("task: ..." or "message from /root: ...").
  std::vector<std::string> inputs(const std::string& id) const;
  int shutdowns() const { return shutdowns_.load(); }
  int cleanups() const { return cleanups_.load(); }
  // The next factory shutdowns fail with this text.
  void fail_shutdown(std::optional<std::string> text);

  struct Child;
  std::shared_ptr<Child> child(const std::string& id);

  std::atomic<int> shutdowns_{0};
  std::atomic<int> cleanups_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Child>> children_;
  std::optional<std::string> shutdown_error_;
};

// A coordinator on a runtime of its own, with what its callbacks were told.
class Fixture {
 public:
  explicit Fixture(RootContext context = root("root-session"));
  ~Fixture();

  static RootContext root(std::string session_id);

  [[nodiscard]] std::expected<AgentSnapshot, std::string> spawn(std::string message,
                                                                std::optional<std::string> task_name = {},
                                                                CancelToken cancel = {});
  [[nodiscard]] std::expected<std::vector<AgentSnapshot>, std::string> list(
      std::optional<std::vector<std::string>> targets = {});
  // Through `from` (the root's link when absent).
  [[nodiscard]] std::expected<AgentMessage, std::string> send(std::string target, std::string message,
                                                              std::optional<CoordinatorLink> from = {});
  [[nodiscard]] std::expected<AgentSnapshot, std::string> followup(std::string target, std::string message);
  [[nodiscard]] std::expected<AgentSnapshot, std::string> interrupt(std::string target);
  [[nodiscard]] std::expected<AgentWaitResult, std::string> wait(std::vector<std::string> targets,
                                                                 std::chrono::milliseconds timeout,
                                                                 CancelToken cancel = {},
                                                                 std::optional<CoordinatorLink> from = {});
  [[nodiscard]] std::expected<WaitState, std::string> wait_state(std::vector<std::string> targets);
  [[nodiscard]] std::expected<std::vector<AgentMessage>, root_sync::RootSyncError> sync_root(RootContext context,
                                                                                             bool claim);
  [[nodiscard]] std::expected<void, root_sync::RootSyncError> finish_root_messages(std::vector<uint64_t> sequences,
                                                                                   bool requeue);
  [[nodiscard]] std::expected<void, root_sync::RootSyncError> suspend();
  [[nodiscard]] std::expected<void, std::string> shutdown();
  // Runs `op` on the runtime and blocks until it ends.
  void block(dovek_async::Async<void> op);
  // The child's snapshot once its state is `state`, within a few seconds; none otherwise.
  std::optional<AgentSnapshot> await_state(const std::string& id, AgentState state);

  std::vector<AgentSnapshot> snapshots_told() const;
  int cleared() const { return cleared_.load(); }
  std::vector<std::pair<std::optional<AgentMessage>, size_t>> root_messages_told() const;

  dovek_async::Runtime rt{2};
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::optional<CoordinatorLink> link;

 private:
  mutable std::mutex mu_;
  std::vector<AgentSnapshot> told_;
  std::vector<std::pair<std::optional<AgentMessage>, size_t>> root_told_;
  std::atomic<int> cleared_{0};
};

}  // namespace dovek_runtime::subagents::test_support
