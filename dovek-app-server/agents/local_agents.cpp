/*
 * Connects a session to the coordinator of its subagents, in both directions. `start` builds the
 * worker factory and the coordinator, with callbacks that convert snapshots and messages and hand
 * them to the session's Reports; CoordinatorAgents carries the session's own requests the other
 * way. For messages, `sync` claims what is waiting and `settle` later names the same sequences and
 * says whether they were delivered.
 */
#include "dovek-app-server/agents/local_agents.h"

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-app-server/agent_wire.h"
#include "dovek-runtime/subagents/coordinator/local_runtime.h"
#include "dovek-runtime/subagents/root_sync.h"

namespace dovek_app_server::agents {

namespace v1 = dovek_protocol::v1;
using agent_wire::message_to_wire;
using agent_wire::snapshot_to_wire;

// The coroutine reads `runtime_` through `this`, as the others here do, so this object has to
// outlive the wait.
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

dovek_async::Async<std::expected<void, std::string>> CoordinatorAgents::settle(std::vector<uint64_t> sequences,
                                                                               bool delivered) const {
  // The flag is inverted on the way: delivered = false becomes requeue = true, asking for the
  // messages to be queued again.
  auto settled = co_await runtime_->finish_root_messages(std::move(sequences), /*requeue=*/!delivered);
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
  // The error is passed on as it is, where `sync`, `settle` and `suspend` take message() from
  // theirs.
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<v1::AgentSnapshot> out;
  for (const auto& s : *listed) out.push_back(snapshot_to_wire(s));
  co_return out;
}

StartedAgents start(std::string session_id, dovek_runtime::subagents::RootContext root,
                    std::shared_ptr<Reports> reports, dovek_runtime::subagents::runner::FactoryParts parts,
                    std::shared_ptr<std::atomic<bool>> asking) {
  // Has to be read before the next line moves `parts` into the factory.
  auto executor = parts.runtime->executor();
  auto factory = std::make_shared<dovek_runtime::subagents::runner::ChatAgentWorkerFactory>(std::move(parts));
  // Each callback holds its own reference to `reports`, so the reports live as long as the
  // callbacks do, whatever the caller does with its pointer.
  auto runtime = dovek_runtime::subagents::coordinator::LocalAgentRuntime::start_with_message_callback(
      std::move(executor), std::move(root), std::move(factory),
      [reports](const dovek_runtime::subagents::AgentSnapshot& s) {
        reports->publish_agent_snapshot(snapshot_to_wire(s));
      },
      [reports] { reports->publish_agent_update(); },
      [reports](const std::optional<dovek_runtime::subagents::AgentMessage>& m, size_t waiting) {
        // An event may carry no message, only a waiting count; the count is still published then.
        std::optional<v1::AgentMessage> message;
        if (m) message = message_to_wire(*m);
        reports->publish_agent_message(std::move(message), waiting);
      });
  // The adapter copies `runtime` before the return moves it into the tools' handle, so the
  // session's requests and its agent tools reach the same coordinator.
  auto session = std::make_shared<const SessionAgents>(
      std::move(session_id), std::make_shared<CoordinatorAgents>(runtime), reports, std::move(asking));
  return {std::move(session), std::move(runtime)};
}

}  // namespace dovek_app_server::agents
