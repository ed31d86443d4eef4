/*
 * Carries what a session's cloud tasks report to its clients and, when a task has finished, back
 * into the conversation. ServerHost receives the reports: changes go into a bounded queue of
 * events, completions into a deque that belongs to the session loop. event_task drains the queue,
 * tells the subscribers of each change and, when a change has no status, tries to start a turn
 * from the oldest waiting completion. A dropped event loses only the news, because the completion
 * stays in the deque.
 */
#include "dovek-app-server/live/cloud_tasks.h"

#include <utility>

#include "async/awaitable.h"
#include "async/loop.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_task.h"
#include "dovek-runtime/cloud_tasks/slot.h"

namespace dovek_app_server::live::cloud_tasks {

namespace v1 = dovek_protocol::v1;

void ServerHost::changed(CloudTaskChange change) { (void)events_->try_send(change); }

// Ignores a completion whose origin is not the id this host was made with. An absent status is
// what marks the change as ended, so event_task tries a delivery for it too.
void ServerHost::completed(std::string origin, CloudTaskCompletion completion) {
  // The run's end follows as a change, and that wakes the delivery.
  if (origin != origin_) return;
  // The clients hear the summary line now, as a change that has ended with it as its detail.
  CloudTaskChange told{.task_id = completion.task_id,
                       .account = completion.account,
                       .status = std::nullopt,
                       .detail = completion.summary,
                       .fence_token = completion.fence_token,
                       .kind = completion.kind};
  completions_.post([completion = std::move(completion)](std::deque<CloudTaskCompletion>& waiting) mutable {
    waiting.push_back(std::move(completion));
  });
  (void)events_->try_send(told);
}

dovek_async::Async<bool> ServerHost::approve(dovek_runtime::cloud_tasks::ApprovalAsk ask,
                                             dovek_execution_contracts::cancel::CancelToken cancel) {
  if (!approver_) co_return false;
  auto op = approver_(std::move(ask), std::move(cancel));
  co_return co_await std::move(op);
}

std::optional<CloudTaskCompletion> ServerHost::take_completion() {
  // Read directly through on_loop, so the caller has to be on the session loop; the oldest
  // completion leaves first.
  auto& waiting = completions_.on_loop();
  if (waiting.empty()) return std::nullopt;
  CloudTaskCompletion c = std::move(waiting.front());
  waiting.pop_front();
  return c;
}

bool ServerHost::has_completions() const { return !completions_.on_loop().empty(); }

void ServerHost::clear_completions() {
  completions_.post([](std::deque<CloudTaskCompletion>& waiting) { waiting.clear(); });
}

namespace {

class SlotsMaker final : public RuntimeMaker {
 public:
  std::shared_ptr<dovek_runtime::cloud_tasks::CloudTasks> make(RuntimeSetup setup) const override {
    return std::make_shared<dovek_runtime::cloud_tasks::SessionRuns>(
        std::move(setup.endpoint), std::move(setup.cwd), std::move(setup.artifacts), std::move(setup.credentials),
        std::move(setup.fence), std::move(setup.host), std::move(setup.blocking), setup.loop);
  }
};

}  // namespace

std::shared_ptr<const RuntimeMaker> slots_maker() { return std::make_shared<const SlotsMaker>(); }

SessionCloudTasks make_session_cloud_tasks(const RuntimeMaker& maker, RuntimeSetup setup, std::string session_id,
                                           Approver approver, std::string account, dovek_async::Executor ex) {
  // The runtime's reports only push and never wait; a status that finds the queue full is
  // dropped, and a completion still waits in the host for the next idle moment.
  constexpr size_t kReports = 4096;
  setup.loop = dovek_async::loop_of(ex);
  backend::SessionLoop loop(setup.loop);
  auto events = std::make_shared<StatusQueue>(std::move(ex), kReports);
  auto host = std::make_shared<ServerHost>(std::move(session_id), std::move(approver), events, std::move(loop));
  setup.fence = std::make_shared<SessionAccount>(std::move(account));
  // Copied, not moved, because the returned struct holds the same host the runtime reports to.
  setup.host = host;
  return SessionCloudTasks{
      .runtime = maker.make(std::move(setup)), .host = std::move(host), .events = std::move(events)};
}

ServerHost::~ServerHost() {
  // Ends the queue, so that the receive in event_task comes back empty and its loop returns.
  if (events_) events_->finish();
}

// The protocol's kind values lie one above the runtime's, hence the + 1. An absent status is
// passed on as absent.
v1::CloudTaskChanged changed(const std::string& thread_id, const CloudTaskChange& change) {
  return v1::CloudTaskChanged{.thread_id = thread_id,
                              .task_id = change.task_id,
                              .kind = static_cast<v1::CloudTaskKind>(static_cast<int32_t>(change.kind) + 1),
                              .status = change.status,
                              .notice = change.detail};
}

bool keeps_session(const SessionCloudTasks& tasks) {
  // A finished task still counts while its completion waits, since its result has not reached the
  // conversation yet.
  return (tasks.runtime && tasks.runtime->busy()) || (tasks.host && tasks.host->has_completions());
}

void stop(const SessionCloudTasks& tasks) {
  // The runtime stops first; cleared first, the queue could be left holding a completion reported
  // during the stop.
  if (tasks.runtime) tasks.runtime->stop();
  if (tasks.host) tasks.host->clear_completions();
}

bool deliver_cloud_completion(const std::shared_ptr<const LiveSession>& session, const LoopHold::Held& work) {
  const OwnWork& own = session->own();
  if (!own.cloud_tasks || !own.cloud_tasks->host || session->turns().running() || session->closed()) return false;
  auto hold = session->admits_own_work();
  if (!hold) return false;
  // Taken only after the checks above, because taking removes it: an early return leaves the
  // completion waiting for a later attempt.
  auto completion = own.cloud_tasks->host->take_completion();
  if (!completion) return false;
  TurnWork turn;
  turn.input.text = completion->text;
  turn.input.origin.value =
      dovek_core::session::input::InputOrigin::TaskNotification{completion->task_id, completion->kind};
  turn.cause.set_cloud_task_result() =
      v1::CloudTaskResult{.task_id = completion->task_id,
                          .kind = static_cast<v1::CloudTaskKind>(static_cast<int32_t>(completion->kind) + 1)};
  // A result whose turn could not begin stays consumed.
  return start_fresh_turn(session, work, std::move(turn)).has_value();
}

// Holds the session weakly while it waits, so a pending receive does not keep the session alive.
dovek_async::Async<void> event_task(std::weak_ptr<const LiveSession> weak, std::shared_ptr<StatusQueue> events) {
  for (;;) {
    auto receiving = events->receive();
    auto status = co_await std::move(receiving);
    if (!status) co_return;
    auto session = weak.lock();
    if (!session) co_return;
    v1::ServerFrame frame;
    frame.set_notification().set_cloud_task_changed() = changed(session->thread_id(), *status);
    (void)session->subscribers().send(frame);
    // A change with a status is only news of a running task; one without a status goes on to the
    // delivery.
    if (status->status) continue;
    auto holding = session->turns().work_hold().hold();
    auto work = co_await std::move(holding);
    // Asked after the wait for the hold, as a turn may have been started meanwhile. One event
    // delivers at most one completion.
    if (session->turns().preparations().can_start()) (void)deliver_cloud_completion(session, work);
  }
}

}  // namespace dovek_app_server::live::cloud_tasks
