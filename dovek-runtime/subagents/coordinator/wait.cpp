// Waiting on agents, in the waiting caller's task: ask the coordinator for the targets' state,
// sleep on its change counter between asks, and stop at the deadline or the caller's cancel.

#include "dovek-runtime/subagents/coordinator/wait.h"

#include <algorithm>
#include <functional>

#include "async/race.h"
#include "async/readiness.h"
#include "dovek-runtime/subagents/coordinator/runtime.h"
#include "log/log.h"

namespace dovek_runtime::subagents::coordinator {

namespace {

constexpr const char* kWaitCancelled = "wait_agent cancelled";

// One finished target is enough. With no snapshots any_of gives false, so a wait on messages alone
// goes on sleeping.
bool settled(const WaitState& state) {
  return std::any_of(state.snapshots.begin(), state.snapshots.end(), [](const AgentSnapshot& s) {
    return s.state == AgentState::Completed || s.state == AgentState::Failed || s.state == AgentState::Interrupted;
  });
}

}  // namespace

// An absent answer, an error and an answer without messages need no return trip. The parameters
// are taken by value because the coroutine may still be suspended after its caller's own variables
// are gone.
dovek_async::Async<void> give_back(std::shared_ptr<CoordinatorLink::Shared> shared, std::optional<AgentId> caller,
                                   std::optional<std::expected<WaitState, std::string>> answer) {
  if (!answer || !*answer || (*answer)->messages.empty()) co_return;
  auto send = shared->commands.send(Envelope{ReturnMessagesCmd{std::move(caller), std::move((*answer)->messages)}});
  co_await std::move(send);
}

}  // namespace dovek_runtime::subagents::coordinator

namespace dovek_runtime::subagents {

// Each round asks for the state, returns if there is something to report, and otherwise sleeps
// until the coordinator's counter moves. A timeout is a normal result with the latest snapshots;
// errors are kept for cancellation, shutdown and refused targets.
dovek_async::Async<std::expected<AgentWaitResult, std::string>> CoordinatorLink::wait(std::vector<std::string> targets,
                                                                                      std::chrono::milliseconds timeout,
                                                                                      CancelToken cancel) const {
  using namespace coordinator;
  using Answer = std::expected<WaitState, std::string>;
  // Fixed once, so that repeated rounds do not stretch the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  WaitState last;
  bool timed_out = false;
  while (!timed_out) {
    // Read before asking. If the counter goes from 7 to 8 while the answer is on its way, the
    // predicate below finds 8 > 7 and the next round starts at once; read after the answer, that
    // change would be slept through.
    uint64_t seen = revision();
    auto [reply, answer] = dovek_async::reply_channel<Answer>();
    // The targets are copied because a later round, or the refresh at the deadline, needs them
    // again.
    Envelope ask{WaitCmd{caller_, targets, std::move(reply)}};
    std::optional<bool> sent;
    auto sending = dovek_async::into(shared_->commands.send(std::move(ask)), sent);
    auto send_race = dovek_async::first_of(std::move(sending), cancel.cancelled());
    size_t first = co_await std::move(send_race);
    if (first == 0 && !*sent) co_return std::unexpected(std::string(kRuntimeShutDown));
    std::optional<std::optional<Answer>> got;
    if (first == 0) {
      // One wait, taking nothing: an answer that comes as the cancel wins is given back below.
      auto waiting = dovek_async::first_ready({answer.readiness(), cancel.readiness()});
      first = co_await std::move(waiting);
      if (first == 0) got.emplace(answer.try_receive());
    }
    // Reached when the cancel wins either race. The coordinator may already have taken messages
    // out of the queue for this ask, so whatever abandon still finds is sent back.
    if (first == 1) {
      auto giving = give_back(shared_, caller_, answer.abandon());
      co_await std::move(giving);
      co_return std::unexpected(std::string(kWaitCancelled));
    }
    // Three layers are peeled here: got was filled when the answer side became ready, an empty
    // inner optional means the reply ended without a value, and the expected holds the state or
    // the refusal.
    if (!*got) co_return std::unexpected(std::string(kStoppedBeforeReplying));
    if (!**got) co_return std::unexpected(std::move((**got).error()));
    last = std::move(***got);
    // Checked after an answer is in, so even a zero timeout reports one real state.
    if (std::chrono::steady_clock::now() >= deadline || !last.messages.empty() || settled(last)) {
      co_return AgentWaitResult{std::move(last.snapshots), std::move(last.messages)};
    }
    std::function<bool()> moved = [this, seen] { return revision() > seen; };
    auto change = dovek_async::wait_until(shared_->changes, std::move(moved));
    auto wake = dovek_async::first_of(std::move(change), dovek_async::sleep_until(deadline), cancel.cancelled());
    first = co_await std::move(wake);
    // Nothing to give back here: an answer with messages would have returned above.
    if (first == 2) co_return std::unexpected(std::string(kWaitCancelled));
    timed_out = first == 1;
  }

  // At the deadline the snapshots are refreshed once, briefly.
  std::vector<std::string> refresh;
  // The root's own mailbox has no snapshot to list, and list gets bare names: "/root/agent-2"
  // loses its first 6 characters and becomes "agent-2".
  for (const auto& t : targets) {
    if (t == "/root") continue;
    refresh.push_back(t.starts_with("/root/") ? t.substr(6) : t);
  }
  if (!refresh.empty()) {
    std::optional<std::expected<std::vector<AgentSnapshot>, std::string>> listed;
    auto listing = dovek_async::into(list(std::move(refresh)), listed);
    // A refresh that fails or outlasts the limit is not an error for the caller, who then gets the
    // snapshots of the last round.
    auto race =
        dovek_async::first_of(std::move(listing), dovek_async::sleep_for(kWaitRefreshLimit), cancel.cancelled());
    size_t first = co_await std::move(race);
    if (first == 2) co_return std::unexpected(std::string(kWaitCancelled));
    if (first == 0 && *listed) {
      last.snapshots = std::move(**listed);
    } else if (first == 0) {
      dovek_log::warn("dovek_runtime::subagents::coordinator", "wait_agent timeout snapshot refresh failed",
                      {{"error", listed->error()}});
    }
  }
  co_return AgentWaitResult{std::move(last.snapshots), std::move(last.messages)};
}

}  // namespace dovek_runtime::subagents
