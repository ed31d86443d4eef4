#include "dovek-app-server/live/session_automations.h"

#include <chrono>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_task.h"
#include "execution-contracts/cancel.h"
#include "log/log.h"

namespace dovek_app_server::live::automations {

using dovek_runtime::automations::AutomationRun;
using Clock = dovek_runtime::automations::Automations::Clock;

namespace {
constexpr std::string_view kAutomationsLog = "dovek_app_server::live::automations";
constexpr auto kTick = std::chrono::seconds(1);
}  // namespace

struct SessionAutomations::Timer {
  dovek_execution_contracts::cancel::CancelToken stopping;
  // Set once, before the session is shared (start_own_work); read by its shut-down after.
  std::optional<dovek_async::TaskHandle<void>> task;
};

SessionAutomations::SessionAutomations(std::shared_ptr<dovek_runtime::automations::Automations> automations)
    : automations_(std::move(automations)), timer_(std::make_shared<Timer>()) {}

bool SessionAutomations::has_scheduled() const { return automations_->has_scheduled(Clock::now()); }

dovek_async::Async<std::optional<AutomationRun>> SessionAutomations::claim(dovek_async::Runtime& runtime) const {
  // The claim runs under the session's work hold, which every turn start needs: it never waits
  // for a project file another process holds locked (a stopped `velmora exec`, say), and the
  // next tick tries again.
  auto logged = failure_logged_;
  auto op = dovek_async::run_blocking(runtime.blocking_executor(), [automations = automations_] {
    return automations->claim(Clock::now(), dovek_runtime::automations::LockWait::Skip);
  });
  auto claimed = co_await std::move(op);
  if (!claimed) {
    if (!logged->exchange(true))
      dovek_log::warn(kAutomationsLog, "automations could not be read", {{"error", claimed.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*claimed);
}

void SessionAutomations::finish(const AutomationRun& run, bool cancelled, std::optional<std::string> error) const {
  if (!error && cancelled) error = "cancelled by user";
  if (auto r = automations_->finish(run, std::move(error), Clock::now()); !r)
    dovek_log::warn(kAutomationsLog, "an automation's run was not recorded",
                    {{"job_id", run.job_id}, {"error", r.error()}});
}

void SessionAutomations::adopt(const SessionAutomations& cleared) const {
  if (auto r = automations_->adopt(*cleared.automations_); !r)
    dovek_log::warn(kAutomationsLog, "the cleared session's automations did not carry over", {{"error", r.error()}});
}

dovek_async::Async<bool> start_due_automation(const std::shared_ptr<const LiveSession>& session,
                                              const LoopHold::Held& work) {
  const OwnWork& own = session->own();
  if (session->closed() || !session->subscribers().has_been_watched() || !own.automations || session->turns().running())
    co_return false;
  auto host = session->turns().host();
  if (!host || !host->runtime) co_return false;
  auto hold = session->admits_own_work();
  if (!hold) co_return false;
  auto claiming = own.automations->claim(*host->runtime);
  auto run = co_await std::move(claiming);
  if (!run) co_return false;
  // The shut-down began while the store was read: the run ends before it began, as a cancelled one.
  if (session->closed()) {
    auto recording = dovek_async::run_blocking(host->runtime->blocking_executor(),
                                               [automations = *own.automations, run = std::move(*run)] {
                                                 automations.finish(run, /*cancelled=*/true, std::nullopt);
                                               });
    co_await std::move(recording);
    co_return false;
  }
  TurnWork turn;
  turn.input.text = run->prompt;
  turn.input.origin.value = dovek_core::session::input::InputOrigin::Automation{run->automation_id};
  turn.cause.set_automation_turn() =
      dovek_protocol::v1::AutomationTurn{.automation_id = run->automation_id, .prompt = run->prompt};
  turn.automation_job = std::move(*run);
  // A run that could not begin stays consumed; the store has it as claimed.
  co_return start_fresh_turn(session, work, std::move(turn)).has_value();
}

namespace {

// Ticks once a second until the session is gone, closed or the timer stopped.
dovek_async::Async<void> timer_task(std::weak_ptr<const LiveSession> weak,
                                    dovek_execution_contracts::cancel::CancelToken stopping) {
  const auto start = dovek_async::SteadyClock::now();
  for (;;) {
    {
      auto session = weak.lock();
      if (!session || session->closed() || stopping.is_cancelled()) co_return;
      auto holding = session->turns().work_hold().hold();
      auto work = co_await std::move(holding);
      if (stopping.is_cancelled()) co_return;
      if (session->turns().preparations().can_start()) {
        auto op = start_due_automation(session, work);
        (void)co_await std::move(op);
      }
    }
    // Ticks missed while busy are skipped: the next one is the next whole period from the start.
    const auto elapsed = dovek_async::SteadyClock::now() - start;
    auto waiting = dovek_async::first_of(dovek_async::quiet_sleep_until(start + (elapsed / kTick + 1) * kTick),
                                         dovek_async::quiet_until(stopping.readiness()));
    (void)co_await std::move(waiting);
  }
}

}  // namespace

void SessionAutomations::start_timer(std::weak_ptr<const LiveSession> session, dovek_async::Executor ex) const {
  if (timer_->task) return;
  timer_->task = dovek_async::spawn(std::move(ex), timer_task(std::move(session), timer_->stopping));
}

void SessionAutomations::stop() const { timer_->stopping.cancel(); }

dovek_async::Async<void> SessionAutomations::join() const {
  auto task = timer_->task;
  if (!task) co_return;
  try {
    auto op = task->join();
    co_await std::move(op);
  } catch (const std::exception& e) {
    dovek_log::warn(kAutomationsLog, "the automation timer ended unexpectedly", {{"error", e.what()}});
  }
}

}  // namespace dovek_app_server::live::automations
