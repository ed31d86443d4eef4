/*
 * Starts the session's own turns when it is idle and reports what still keeps it busy. resume_work
 * goes through the session loop to a task that takes the work hold; run_next_work then tries the
 * sources on the loop until one starts a turn or a stop condition holds. A goal change asked for
 * during a turn waits in NextWork until continue_goal takes it. The report from next_work takes no
 * hold and gathers its parts in several steps, so they may come from slightly different moments.
 */
#include "dovek-app-server/live/next.h"

#include <algorithm>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/agents/session_agents.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/user_input.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_app_server::live::next {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<bool> NextWork::has_goal_change() const {
  auto looking = goal_.call([](const std::optional<PendingGoalChange>& goal) { return goal.has_value(); });
  co_return co_await std::move(looking);
}

dovek_async::Async<std::optional<PendingGoalChange>> NextWork::take_goal() const {
  // Reading and clearing are one step on the loop, so two takers cannot both get the same change.
  auto taking = goal_.call([](std::optional<PendingGoalChange>& goal) { return std::exchange(goal, std::nullopt); });
  co_return co_await std::move(taking);
}

void NextWork::wait_goal(PendingGoalChange change) const {
  // Posted rather than awaited, so the caller does not wait for the loop to store the change.
  goal_.post([change = std::make_shared<PendingGoalChange>(std::move(change))](std::optional<PendingGoalChange>& goal) {
    goal = std::move(*change);
  });
}

namespace {

// Peer messages: the oldest waiting delivery, if the stopping gate admits work now.
bool next_peer_message(const std::shared_ptr<const LiveSession>& session, const LoopHold::Held& work) {
  const OwnWork& own = session->own();
  if (!own.peers) return false;
  // The ticket comes before take_next: with the gate shut the delivery stays queued for a later
  // step. It is kept until the function returns, so it also covers the start of the turn.
  auto hold = session->admits_own_work();
  if (!hold) return false;
  auto delivery = own.peers->take_next();
  if (!delivery) return false;
  return peers::deliver_peer_message(session, work, std::move(*delivery));
}

// The goal: a change asked for during the turn, then the next goal turn if the goal calls for one.
dovek_async::Async<void> continue_goal(std::shared_ptr<const LiveSession> session, const LoopHold::Held& work) {
  if (session->turns().running()) co_return;
  auto hold = session->admits_own_work();
  if (!hold) co_return;
  // Stands when no change was waiting or the change did not apply; the continuation below runs in
  // those cases too.
  goals::Outcome outcome = goals::Outcome::Resumed;
  auto taking = session->own().next.take_goal();
  if (auto pending = co_await std::move(taking)) {
    // The conversation hold covers both the change and the publishing of settings. It ends with
    // this block, so it is let go before the goal continuation starts.
    auto locking = session->conversation_hold().hold();
    auto chat = co_await std::move(locking);
    auto applied = goals::apply(session->chat(chat), pending->change, pending->graphical);
    session->publish_settings(chat);
    if (applied) {
      outcome = *applied;
    } else {
      // take_goal has already emptied the slot, so a change that fails is logged and not tried
      // again.
      dovek_log::warn("dovek_app_server::live", "a goal change asked for during a turn did not apply",
                      {{"error", applied.error().to_string()}});
    }
  }
  auto op = goals::start_goal_continuation(session, work, outcome);
  co_await std::move(op);
}

dovek_async::Async<void> next_work_task(std::shared_ptr<const LiveSession> session) {
  auto holding = session->turns().work_hold().hold();
  auto work = co_await std::move(holding);
  auto op = run_next_work(session, work);
  co_await std::move(op);
}

// The step itself, on the session's loop.
dovek_async::Async<void> next_step(std::shared_ptr<const LiveSession> session, const LoopHold::Held& work) {
  // Asked again after each source that started nothing, because a turn may have begun or the
  // session closed in the meantime, above all while the automation step is awaited.
  auto stop = [&] {
    return session->turns().running() || !session->turns().preparations().can_start() || session->turns().closed();
  };
  if (stop()) co_return;
  if (next_peer_message(session, work) || stop()) co_return;
  if (cloud_tasks::deliver_cloud_completion(session, work) || stop()) co_return;
  auto automation = automations::start_due_automation(session, work);
  if (co_await std::move(automation) || stop()) co_return;
  auto goal = continue_goal(session, work);
  co_await std::move(goal);
}

}  // namespace

dovek_async::Async<void> run_next_work(std::shared_ptr<const LiveSession> session, const LoopHold::Held& work) {
  // The queues of the session's own work live on its loop.
  const auto loop = session->loop();
  // The loop is copied out first because session is moved into the lambda here. The hold is
  // captured by reference, so the caller's Held must live until this await ends.
  auto stepping = loop.call([session = std::move(session), &work] { return next_step(session, work); });
  co_await std::move(stepping);
}

void resume_work(const std::shared_ptr<const LiveSession>& session) {
  // On the loop, after every host kept before this call.
  session->loop().post([session] {
    // A session without a host or runtime has nothing to run a turn with, so the request is
    // dropped.
    auto host = session->turns().host();
    if (!host || !host->runtime) return;
    // Nobody awaits this task; its own shared pointer keeps the session alive until the step is
    // done.
    dovek_async::detach(session->loop().executor_or(host->runtime->executor()), next_work_task(session));
  });
}

// The session is taken by reference across several awaits, so the caller must keep it alive until
// the answer arrives.
dovek_async::Async<std::optional<v1::WorkingSession>> next_work(const LiveSession& session,
                                                                std::vector<uint64_t> ignored) {
  const OwnWork& own = session.own();
  // What lives on the session's loop is read there at once.
  struct Seen {
    bool running = false;
    bool approving = false;
    bool answering = false;
    bool cloud_tasks = false;
    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
  };
  auto looking = session.loop().call([&session, &own] {
    return Seen{.running = session.turns().running(),
                .approving = session.approvals().is_pending(),
                .answering = session.questions().is_pending(),
                .cloud_tasks = own.cloud_tasks && cloud_tasks::keeps_session(*own.cloud_tasks),
                .shells = session.turns().shells()};
  });
  const Seen seen = co_await std::move(looking);
  std::vector<v1::WorkKind> kinds;
  if (seen.running) kinds.push_back(v1::WorkKind::Turn);
  if (seen.approving) kinds.push_back(v1::WorkKind::Approval);
  if (seen.answering) kinds.push_back(v1::WorkKind::UserInput);
  if (const auto& agents = session.parts().services.session_agents) {
    auto checking = agents->at_work();
    if (co_await std::move(checking)) kinds.push_back(v1::WorkKind::Agents);
  }
  // A schedule is enough to count as work, even when no run is due yet.
  if (own.automations && own.automations->has_scheduled()) kinds.push_back(v1::WorkKind::Automation);
  bool goal = session.has_active_goal();
  // The loop is asked for a waiting change just when no goal is active; either one adds the same
  // single Goal kind.
  if (!goal) {
    auto looking = own.next.has_goal_change();
    goal = co_await std::move(looking);
  }
  if (goal) kinds.push_back(v1::WorkKind::Goal);
  if (seen.cloud_tasks) kinds.push_back(v1::WorkKind::CloudTasks);
  std::vector<std::string> commands;
  if (seen.shells) {
    for (auto& process : seen.shells->snapshot_running()) {
      // With one running command whose id is 7 and ignored = {7}, the list stays empty, so no
      // BackgroundCommands kind is added and an otherwise idle session reports none.
      if (std::find(ignored.begin(), ignored.end(), process.process_id) != ignored.end()) continue;
      commands.push_back(std::move(process.command));
    }
  }
  if (!commands.empty()) kinds.push_back(v1::WorkKind::BackgroundCommands);
  if (kinds.empty()) co_return std::nullopt;
  // A folder name need not be valid UTF-8, so it is converted with replacement before it goes into
  // the message.
  co_return v1::WorkingSession{.thread_id = session.thread_id(),
                               .cwd = dovek_text::lossy_utf8(session.cwd().native()),
                               .kinds = std::move(kinds),
                               .background_commands = std::move(commands)};
}

dovek_async::Async<bool> has_pending_work(const LiveSession& session) {
  // Nothing is ignored here, so a single background command is enough to make the answer true.
  auto op = next_work(session, {});
  co_return (co_await std::move(op)).has_value();
}

}  // namespace dovek_app_server::live::next
