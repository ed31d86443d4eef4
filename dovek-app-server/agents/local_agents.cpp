#include "dovek-app-server/agents/local_agents.h"

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-runtime/subagents/coordinator/local_runtime.h"
#include "dovek-runtime/subagents/root_sync.h"

namespace dovek_app_server::agents {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_runtime::subagents::AgentState;

v1::AgentState state_of(AgentState s) {
  switch (s) {
    case AgentState::Starting:
      return v1::AgentState::Starting;
    case AgentState::Running:
      return v1::AgentState::Running;
    case AgentState::Completed:
      return v1::AgentState::Completed;
    case AgentState::Failed:
      return v1::AgentState::Failed;
    case AgentState::Interrupted:
      return v1::AgentState::Interrupted;
  }
  return v1::AgentState::Unspecified;
}

}  // namespace

v1::AgentSnapshot to_protocol(const dovek_runtime::subagents::AgentSnapshot& s) {
  v1::AgentSnapshot out;
  out.id = s.agent_id;
  out.task_name = s.task_name;
  out.state = state_of(s.state);
  out.workdir = s.workdir;
  out.model = s.model;
  out.elapsed_ms = s.elapsed_ms;
  out.sequence = s.sequence;
  out.result = s.result;
  return out;
}

v1::AgentMessage to_protocol(const dovek_runtime::subagents::AgentMessage& m) {
  v1::AgentMessage out;
  out.from = m.from.to_string();
  out.text = m.message;
  out.sequence = m.sequence;
  return out;
}

dovek_async::Async<std::expected<void, std::string>> CoordinatorAgents::stop() const {
  co_return co_await runtime_->shutdown(dovek_execution_contracts::cancel::CancelToken());
}

dovek_async::Async<void> CoordinatorAgents::join() const { co_await runtime_->link().join(); }

dovek_async::Async<std::expected<std::vector<dovek_runtime::subagents::AgentMessage>, std::string>>
CoordinatorAgents::sync(dovek_runtime::subagents::RootContext context) const {
  auto synced = co_await runtime_->sync_root(std::move(context), /*claim=*/true);
  if (!synced) co_return std::unexpected(synced.error().message());
  co_return std::move(*synced);
}

dovek_async::Async<std::expected<void, std::string>> CoordinatorAgents::settle(std::vector<uint64_t> sequences) const {
  auto settled = co_await runtime_->finish_root_messages(std::move(sequences), /*requeue=*/false);
  if (!settled) co_return std::unexpected(settled.error().message());
  co_return std::expected<void, std::string>{};
}

dovek_async::Async<std::expected<void, std::string>> CoordinatorAgents::suspend() const {
  auto suspended = co_await runtime_->suspend();
  if (!suspended) co_return std::unexpected(suspended.error().message());
  co_return std::expected<void, std::string>{};
}

dovek_async::Async<std::expected<std::vector<v1::AgentSnapshot>, std::string>> CoordinatorAgents::list() const {
  auto listed = co_await runtime_->list();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<v1::AgentSnapshot> out;
  for (const auto& s : *listed) out.push_back(to_protocol(s));
  co_return out;
}

StartedAgents start(std::string session_id, dovek_runtime::subagents::RootContext root,
                    std::shared_ptr<Reports> reports, dovek_runtime::subagents::runner::FactoryParts parts,
                    std::shared_ptr<std::atomic<bool>> asking) {
  auto executor = parts.runtime->executor();
  auto factory = std::make_shared<dovek_runtime::subagents::runner::ChatAgentWorkerFactory>(std::move(parts));
  auto runtime = dovek_runtime::subagents::coordinator::LocalAgentRuntime::start_with_message_callback(
      std::move(executor), std::move(root), std::move(factory),
      [reports](const dovek_runtime::subagents::AgentSnapshot& s) { reports->publish_agent_snapshot(to_protocol(s)); },
      [reports] { reports->publish_agent_update(); },
      [reports](const std::optional<dovek_runtime::subagents::AgentMessage>& m, size_t waiting) {
        std::optional<v1::AgentMessage> message;
        if (m) message = to_protocol(*m);
        reports->publish_agent_message(std::move(message), waiting);
      });
  auto session = std::make_shared<const SessionAgents>(
      std::move(session_id), std::make_shared<CoordinatorAgents>(runtime), reports, std::move(asking));
  return {std::move(session), std::move(runtime)};
}

}  // namespace dovek_app_server::agents
