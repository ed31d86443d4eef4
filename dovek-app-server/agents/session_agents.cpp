/*
 * Passes a session's turns, sign-out and shutdown on to its local agent runtime, and turns each
 * failed answer into a log warning plus an empty or false result. A turn is bracketed by two
 * calls: before_turn hands over the root context and returns the waiting messages, after_turn
 * settles those messages by sequence number. New watchers and the question whether work is going
 * on are answered from the runtime's listing together with the shared Reports.
 */
#include "dovek-app-server/agents/session_agents.h"

#include <utility>

#include "async/awaitable.h"
#include "log/log.h"

namespace dovek_app_server::agents {

namespace {

constexpr const char* kTarget = "dovek_app_server::agents";

}  // namespace

SessionAgents::SessionAgents(std::string session_id, std::shared_ptr<const LocalAgentRuntime> runtime,
                             std::shared_ptr<Reports> reports, std::shared_ptr<std::atomic<bool>> asking)
    : session_id_(std::move(session_id)),
      runtime_(std::move(runtime)),
      reports_(std::move(reports)),
      asking_(asking ? std::move(asking) : std::make_shared<std::atomic<bool>>(false)) {}

dovek_async::Async<void> SessionAgents::stop() const {
  auto stopping = runtime_->stop();
  auto stopped = co_await std::move(stopping);
  // The task is waited for whatever the answer was.
  auto joining = runtime_->join();
  co_await std::move(joining);
  if (!stopped) dovek_log::warn(kTarget, "local agents did not stop cleanly", {{"error", stopped.error()}});
}

dovek_async::Async<std::vector<dovek_runtime::subagents::AgentMessage>> SessionAgents::before_turn(
    dovek_runtime::subagents::RootContext context) const {
  auto syncing = runtime_->sync(std::move(context));
  auto synced = co_await std::move(syncing);
  if (!synced) {
    dovek_log::warn(kTarget, "local agents could not sync with their session", {{"error", synced.error()}});
    co_return std::vector<dovek_runtime::subagents::AgentMessage>{};
  }
  co_return std::move(*synced);
}

dovek_async::Async<void> SessionAgents::after_turn(std::vector<uint64_t> took, bool delivered) const {
  if (took.empty()) co_return;
  auto settling = runtime_->settle(std::move(took), delivered);
  if (auto settled = co_await std::move(settling); !settled)
    dovek_log::warn(kTarget, "local agent messages could not be settled", {{"error", settled.error()}});
}

dovek_async::Async<void> SessionAgents::catch_up(subscribers::ClientId client) const {
  for (;;) {
    // The mark has to be taken before the listing. A change published while the listing is under
    // way then makes catch_up refuse it; with a later mark, an outdated listing could pass as
    // current.
    auto marking = reports_->mark();
    const uint64_t mark = co_await std::move(marking);
    auto listing = runtime_->list();
    auto listed = co_await std::move(listing);
    if (!listed) {
      dovek_log::warn(kTarget, "local agents could not be listed for a new watcher", {{"error", listed.error()}});
      co_return;
    }
    auto catching_up = reports_->catch_up(client, mark, std::move(*listed));
    // False means the listing was overtaken, so the next round takes a fresh mark and a fresh
    // listing. Rounds are not limited: the loop ends when a listing is accepted or fails.
    if (co_await std::move(catching_up)) co_return;
  }
}

dovek_async::Async<void> SessionAgents::signed_out() const {
  auto suspending = runtime_->suspend();
  if (auto suspended = co_await std::move(suspending); !suspended)
    dovek_log::warn(kTarget, "local agents could not be suspended", {{"error", suspended.error()}});
}

dovek_async::Async<bool> SessionAgents::at_work() const {
  auto keeping = reports_->keeps_session();
  // Asked first, since a yes here settles the matter without a listing and holds even when the
  // listing would fail.
  if (co_await std::move(keeping)) co_return true;
  auto listing = runtime_->list();
  auto listed = co_await std::move(listing);
  if (!listed) {
    dovek_log::warn(kTarget, "local agents could not be listed for the session's work", {{"error", listed.error()}});
    co_return false;
  }
  for (const auto& agent : *listed)
    if (agent.state == dovek_protocol::v1::AgentState::Starting ||
        agent.state == dovek_protocol::v1::AgentState::Running)
      co_return true;
  co_return false;
}

}  // namespace dovek_app_server::agents
