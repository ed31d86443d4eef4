#pragma once

// The agent runtimes the agent tools drive: the root session's, which starts the session's
// coordinator and also serves the root's own requests (sync, settle, suspend, shut down), and a
// child's, which acts as that child and may only message, wait and list.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "dovek-runtime/subagents/root_sync.h"
#include "dovek-runtime/subagents/subagents.h"

namespace dovek_runtime::subagents::coordinator {

using dovek_tools::agents::AgentResult;
using dovek_tools::agents::AgentWaitRequest;

class LocalAgentRuntime final : public dovek_tools::agents::AgentRuntime {
 public:
  explicit LocalAgentRuntime(CoordinatorLink link) : link_(std::move(link)) {}

  // Starts the root session's coordinator on `ex`. The callbacks run on the coordinator's task.
  [[nodiscard]] static std::shared_ptr<LocalAgentRuntime> start_with_message_callback(
      dovek_async::Executor ex, RootContext root_context, std::shared_ptr<AgentWorkerFactory> worker_factory,
      OnSnapshot on_snapshot, OnCleared on_cleared, RootMessageSink root_message_sink);
  // The same without a root message sink.
  [[nodiscard]] static std::shared_ptr<LocalAgentRuntime> start(dovek_async::Executor ex, RootContext root_context,
                                                                std::shared_ptr<AgentWorkerFactory> worker_factory,
                                                                OnSnapshot on_snapshot, OnCleared on_cleared);

  bool is_scoped() const override { return false; }
  [[nodiscard]] AgentResult<AgentSnapshot> spawn(SpawnAgentArgs request, CancelToken cancel) const override;
  [[nodiscard]] AgentResult<AgentMessage> send_message(dovek_tools::agents::tools::AgentMessageArgs request,
                                                       CancelToken cancel) const override;
  [[nodiscard]] AgentResult<AgentSnapshot> followup_task(dovek_tools::agents::tools::AgentMessageArgs request,
                                                         CancelToken cancel) const override;
  [[nodiscard]] AgentResult<AgentWaitResult> wait(AgentWaitRequest request, CancelToken cancel) const override;
  [[nodiscard]] AgentResult<AgentSnapshot> interrupt(std::string target, CancelToken cancel) const override;
  [[nodiscard]] AgentResult<std::vector<AgentSnapshot>> list() const override;

  // The root session's side, passed to the coordinator unchanged.
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<AgentMessage>, root_sync::RootSyncError>> sync_root(
      RootContext context, bool claim) const;
  [[nodiscard]] dovek_async::Async<std::expected<void, root_sync::RootSyncError>> finish_root_messages(
      std::vector<uint64_t> sequences, bool requeue) const;
  [[nodiscard]] dovek_async::Async<std::expected<void, root_sync::RootSyncError>> suspend() const;

  // Asks the coordinator to shut down, racing its answer against `cancel` ("agent operation
  // cancelled" when the token wins), and in every case then waits for the coordinator's task,
  // once: a later call finds the runtime shut down and has no task to wait for.
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> shutdown(CancelToken cancel) const;

  const CoordinatorLink& link() const { return link_; }

 private:
  CoordinatorLink link_;
  // The first shutdown claims the task's join.
  mutable std::atomic<bool> task_taken_{false};
};

// A child's runtime: everything it sends carries the child as caller.
class ScopedAgentRuntime final : public dovek_tools::agents::AgentRuntime {
 public:
  // `link` acts for the child (`CoordinatorLink::for_child`).
  explicit ScopedAgentRuntime(CoordinatorLink link) : link_(std::move(link)) {}

  bool is_scoped() const override { return true; }
  // Refused at once: "only /root can spawn agents".
  [[nodiscard]] AgentResult<AgentSnapshot> spawn(SpawnAgentArgs request, CancelToken cancel) const override;
  [[nodiscard]] AgentResult<AgentMessage> send_message(dovek_tools::agents::tools::AgentMessageArgs request,
                                                       CancelToken cancel) const override;
  // Refused at once: "only /root can restart agents".
  [[nodiscard]] AgentResult<AgentSnapshot> followup_task(dovek_tools::agents::tools::AgentMessageArgs request,
                                                         CancelToken cancel) const override;
  [[nodiscard]] AgentResult<AgentWaitResult> wait(AgentWaitRequest request, CancelToken cancel) const override;
  // Refused at once: "only /root can interrupt agents".
  [[nodiscard]] AgentResult<AgentSnapshot> interrupt(std::string target, CancelToken cancel) const override;
  [[nodiscard]] AgentResult<std::vector<AgentSnapshot>> list() const override;

 private:
  CoordinatorLink link_;
};

}  // namespace dovek_runtime::subagents::coordinator
