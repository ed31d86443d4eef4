#pragma once

// A loaded session's subagents over the runtime's coordinator: the session's requests of it and its
// start with the session's viewers as audience.

#include <memory>
#include <string>

#include "dovek-app-server/agents/reports.h"
#include "dovek-app-server/agents/session_agents.h"
#include "dovek-runtime/subagents/runner.h"

namespace dovek_runtime::subagents::coordinator {
class LocalAgentRuntime;
}

namespace dovek_app_server::agents {

// The session's requests, sent to the coordinator of its root runtime.
class CoordinatorAgents final : public LocalAgentRuntime {
 public:
  explicit CoordinatorAgents(std::shared_ptr<dovek_runtime::subagents::coordinator::LocalAgentRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> stop() const override;
  [[nodiscard]] dovek_async::Async<void> join() const override;
  // Takes the messages waiting for the session into the turn (they stay claimed until settled).
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<dovek_runtime::subagents::AgentMessage>, std::string>>
  sync(dovek_runtime::subagents::RootContext context) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> settle(std::vector<uint64_t> sequences,
                                                                            bool delivered) const override;
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<dovek_protocol::v1::AgentSnapshot>, std::string>> list()
      const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> suspend() const override;

 private:
  std::shared_ptr<dovek_runtime::subagents::coordinator::LocalAgentRuntime> runtime_;
};

struct StartedAgents {
  std::shared_ptr<const SessionAgents> session;
  // What the session's agent tools drive.
  std::shared_ptr<const dovek_tools::agents::AgentRuntime> tools;
};

// Starts the subagents of the session `session_id` on `parts.runtime`, every change reported to
// the session's viewers through `reports`; `asking` is the flag the children's tools read.
[[nodiscard]] StartedAgents start(std::string session_id, dovek_runtime::subagents::RootContext root,
                                  std::shared_ptr<Reports> reports,
                                  dovek_runtime::subagents::runner::FactoryParts parts,
                                  std::shared_ptr<std::atomic<bool>> asking = nullptr);

}  // namespace dovek_app_server::agents
