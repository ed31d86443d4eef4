/*
 * Carries out stop, upgrade and retire requests on narrow views of a hub and its sessions, and
 * adapts a real session hub to those views. A stop closes the hub and answers with its working
 * sessions; an upgrade also detaches a task that waits for turns, writes the recovery entries and
 * then raises the stop. A retirement takes the closed hold and then the lifecycle hold, looks for
 * remaining work, writes the canvas records and stops the previews before it closes the hub.
 */
#include "dovek-app-server/hub/stop.h"

#include <algorithm>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/recovery.h"
#include "log/log.h"

namespace dovek_app_server::hub {

namespace {

using dovek_protocol::v1::ErrorCode;
using dovek_protocol::v1::WorkingSession;
using dovek_protocol::v1::WorkKind;

constexpr std::string_view kStopTarget = "dovek_app_server::hub";

ClientError client_error(ErrorCode code, std::string message) { return {.code = code, .message = std::move(message)}; }

error::Error retire_failure(std::string text) { return error::Error::Message{std::move(text)}; }

// Takes a fresh snapshot per call, so each poll sees the sessions loaded at that moment. Side and
// external sessions count here, although recovery_entries leaves them out. An empty hub gives
// false, which ends the caller's wait at its first check.
dovek_async::Async<bool> any_turn_running(StopHub& hub) {
  auto snap_op = hub.snapshot_sessions();
  auto sessions = co_await std::move(snap_op);
  for (auto& s : sessions) {
    auto op = s->turn_running();
    if (co_await std::move(op)) co_return true;
  }
  co_return false;
}

// Entries come out in snapshot order. A session without a summary gives none, even with an active
// goal; with one, it needs an active goal or a turn, automation or cloud-task kind.
dovek_async::Async<std::vector<recovery::Recovered>> recovery_entries(StopHub& hub) {
  auto snap_op = hub.snapshot_sessions();
  auto sessions = co_await std::move(snap_op);
  std::vector<recovery::Recovered> out;
  for (auto& s : sessions) {
    if (s->is_external() || s->is_side()) continue;
    auto op = s->working_summary();
    std::optional<WorkingSession> summary = co_await std::move(op);
    if (!summary) continue;
    // The upgrade task reads the turn, automation and cloud-task kinds; numbers above 8 are not
    // work kinds.
    std::vector<WorkKind> kinds = summary->kinds;
    // Kinds 1, 3 and 12 become 1 and 3, and the turn kind 1 then marks the entry as interrupted.
    // Kinds 2, 3 and 9 become 2 and 3, which earn an entry only if a goal is active.
    std::erase_if(kinds, [](WorkKind k) { return k > WorkKind::CloudTasks; });
    auto has = [&](WorkKind k) { return std::ranges::find(kinds, k) != kinds.end(); };
    const bool interrupted = has(WorkKind::Turn);
    const bool goal = s->goal_is_active();
    if (!goal && !interrupted && !has(WorkKind::Automation) && !has(WorkKind::CloudTasks)) continue;
    out.push_back({.session_id = s->saved_session_id(),
                   .interrupted = interrupted,
                   .goal = goal,
                   .stopped_processes = summary->background_commands});
  }
  co_return out;
}

// Taking the pointer by value keeps the owner alive in the coroutine frame while the spawned task
// runs.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> retire_one(std::shared_ptr<PreviewServers> owner) {
  auto op = owner->retire_previews();
  co_return co_await std::move(op);
}

}  // namespace

// The order matters: entries are gathered after the wait, so they show the sessions as they are
// when the server goes down, and the stop is raised after the write has been awaited, so the
// server is not told to end while the file is being written.
dovek_async::Async<void> finish_upgrade(dovek_config::paths::Paths paths, std::chrono::steady_clock::duration limit,
                                        std::shared_ptr<StopHub> hub) {
  // The deadline is tested before each round, so a zero limit skips the check for turns. With the
  // 60 s wait and the 100 ms poll there are at most about 600 rounds.
  const auto deadline = dovek_async::SteadyClock::now() + limit;
  while (dovek_async::SteadyClock::now() < deadline) {
    auto running_op = any_turn_running(*hub);
    if (!co_await std::move(running_op)) break;
    auto pause = dovek_async::sleep_for(kTurnPoll);
    co_await std::move(pause);
  }
  auto entries_op = recovery_entries(*hub);
  auto entries = co_await std::move(entries_op);
  // Shared with the work, which may run on another thread and must own what it touches. It starts
  // as success and is read once the await has returned.
  auto written = std::make_shared<std::expected<void, dovek_fs::atomic::AtomicWriteError>>();
  auto write_op = hub->file_work([written, paths = std::move(paths), entries = std::move(entries)] {
    *written = recovery::write(paths, entries);
  });
  co_await std::move(write_op);
  // A failed write is logged and the stop still goes ahead; by then stop_server has closed the
  // hub, and without the signal it would stay closed but not end.
  if (!*written)
    dovek_log::warn(kStopTarget, "the update's recovery file was not saved",
                    {{"error", written->error().error.message()}});
  hub->raise_stop();
}

dovek_async::Async<std::expected<dovek_protocol::v1::ServerShutdownResponse, ClientError>> stop_server(
    std::shared_ptr<StopHub> hub, bool remote, dovek_config::paths::Paths paths,
    dovek_protocol::v1::ServerShutdownRequest request) {
  if (remote)
    co_return std::unexpected(client_error(ErrorCode::Forbidden, "Only a client on this machine may stop the server"));
  // A plain stop during an upgrade leaves the signal to the upgrade task.
  auto stop_op = request.upgrade ? hub->begin_stop() : hub->stop();
  // An empty optional means the hub is not stoppable; an empty list inside it is a success with no
  // working sessions.
  auto working = co_await std::move(stop_op);
  if (!working)
    co_return std::unexpected(client_error(ErrorCode::InvalidRequest, "This server cannot be stopped this way"));
  // The short circuit keeps a plain stop from claiming the upgrade. begin_upgrade is true for one
  // caller, so a second upgrade request is answered without starting a second task. The task
  // shares the hub and owns its paths because this coroutine returns without waiting for it.
  if (request.upgrade && hub->begin_upgrade()) {
    auto ex_op = dovek_async::current_executor();
    auto ex = co_await std::move(ex_op);
    dovek_async::detach(ex, finish_upgrade(std::move(paths), kUpgradeWait, hub));
  }
  co_return dovek_protocol::v1::ServerShutdownResponse{.working = std::move(*working)};
}

// Moves from questions to effects: look for work, write the canvas records, then stop the
// previews. With the records written first, the next server can find the canvases even if a
// preview then fails to stop. The caller closes the hub on true and resumes the sessions
// otherwise.
dovek_async::Async<std::expected<bool, error::Error>> retire(const std::vector<std::shared_ptr<StopSession>>& snapshot,
                                                             StopHub& hub, const dovek_config::paths::Paths& paths) {
  for (const auto& s : snapshot) {
    if (s->is_external()) {
      auto op = s->working_summary();
      if (co_await std::move(op)) co_return false;
      continue;
    }
    if (s->goal_is_active()) co_return false;
    auto canvases_op = s->canvases_to_hand_over();
    auto canvases = co_await std::move(canvases_op);
    // The list is dropped here and asked for again below; asking now lets a canvas error end the
    // retirement before a record is written or a preview stopped.
    if (!canvases) co_return std::unexpected(std::move(canvases.error()));
    auto summary_op = s->work_to_retire();
    if (co_await std::move(summary_op)) co_return false;
  }
  // Checked after the loop, so a hub without a handoff still answers false while a session has
  // work and fails only when none has.
  auto handoff = hub.handoff();
  if (!handoff) co_return std::unexpected(retire_failure("Only shared runtimes can retire with Canvas recovery"));

  std::vector<canvas_recovery::PreviewSession> records;
  for (const auto& s : snapshot) {
    if (s->is_external()) continue;
    auto canvases_op = s->canvases_to_hand_over();
    auto canvases = co_await std::move(canvases_op);
    if (!canvases) co_return std::unexpected(std::move(canvases.error()));
    if (canvases->empty()) continue;
    canvas_recovery::PreviewSession record{
        .session_id = s->saved_session_id(), .account_id = s->account_id(), .canvases = {}};
    for (auto& c : *canvases) record.canvases.push_back(std::move(c.id));
    records.push_back(std::move(record));
  }
  auto hand_op = handoff->hand_off(paths, std::move(records));
  if (auto handed = co_await std::move(hand_op); !handed) co_return std::unexpected(std::move(handed.error()));

  // Every session's previews at once; the first failure in snapshot order is the one reported.
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  std::vector<dovek_async::TaskHandle<std::expected<void, std::string>>> retiring;
  for (const auto& s : snapshot)
    if (!s->is_external()) retiring.push_back(dovek_async::spawn(ex, retire_one(s)));
  std::optional<std::string> first_failure;
  // No early exit: every task is joined even after a failure, so none is still stopping previews
  // on return. If the first and third sessions fail and the third finishes sooner, the first one's
  // text is still kept.
  for (auto& task : retiring) {
    auto join_op = task.join();
    auto done = co_await std::move(join_op);
    if (!done && !first_failure) first_failure = std::move(done.error());
  }
  if (first_failure) co_return std::unexpected(error::Error::CanvasHandoff{std::move(*first_failure)});

  // Libraries go one at a time, and the first failure leaves the later ones untouched.
  for (const auto& library : hub.libraries()) {
    auto op = library->retire_previews();
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(retire_failure(std::move(done.error())));
  }
  co_return true;
}

dovek_async::Async<std::expected<dovek_protocol::v1::ServerRetireResponse, ClientError>> retire_server(
    std::shared_ptr<StopHub> hub, bool remote, dovek_config::paths::Paths paths) {
  if (remote)
    co_return std::unexpected(
        client_error(ErrorCode::Forbidden, "Only a client on this machine may retire the server"));
  if (!hub->stoppable())
    co_return std::unexpected(client_error(ErrorCode::InvalidRequest, "This server cannot be retired this way"));
  auto closed_op = hub->hold_closed();
  std::unique_ptr<ClosedHold> closed = co_await std::move(closed_op);
  auto lifecycle_op = hub->hold_lifecycle();
  std::unique_ptr<Hold> lifecycle = co_await std::move(lifecycle_op);
  auto snap_op = hub->snapshot_sessions();
  auto snapshot = co_await std::move(snap_op);
  auto retire_op = retire(snapshot, *hub, paths);
  auto outcome = co_await std::move(retire_op);
  // Both tests are needed: an expected that holds false converts to true by itself, yet means that
  // work remains.
  if (outcome && *outcome) {
    // The flag is set and the stop raised under both holds, so whoever takes the closed hold next
    // finds the hub closed.
    closed->set_closed();
    hub->raise_stop();
    lifecycle.reset();
    closed.reset();
    co_return dovek_protocol::v1::ServerRetireResponse{.retiring = true};
  }
  // The lifecycle hold stays until the sessions have been resumed. The new snapshot covers those
  // loaded now, whether or not retire got as far as asking them.
  closed.reset();
  auto again_op = hub->snapshot_sessions();
  auto again = co_await std::move(again_op);
  for (auto& s : again)
    if (!s->is_external()) s->resume_work();
  lifecycle.reset();
  if (!outcome) co_return std::unexpected(client_error(ErrorCode::Internal, outcome.error().to_string()));
  co_return dovek_protocol::v1::ServerRetireResponse{.retiring = false};
}

// Calls the subclass's own working_summary, so a session type whose summary leaves out preview
// servers need not override this.
dovek_async::Async<std::optional<WorkingSession>> StopSession::work_to_retire() {
  auto op = working_summary();
  co_return co_await std::move(op);
}

// Does not suspend, so the work blocks the calling thread and is finished when the await returns.
dovek_async::Async<void> StopHub::file_work(std::function<void()> work) {
  work();
  co_return;
}

namespace {

// The mapping of names matters: the working summary is keeps_loaded, the one for retirement is
// work_besides_previews, and the saved id is session_id, not thread_id.
class SessionStopView final : public StopSession {
 public:
  explicit SessionStopView(SessionHandle s) : s_(std::move(s)) {}
  bool is_external() const override { return s_->kind() == backend::Kind::External; }
  bool is_side() const override { return s_->is_side(); }
  dovek_async::Async<bool> turn_running() override { co_return s_->turn_running(); }
  dovek_async::Async<std::optional<WorkingSession>> working_summary() override {
    auto op = s_->keeps_loaded();
    co_return co_await std::move(op);
  }
  dovek_async::Async<std::optional<WorkingSession>> work_to_retire() override {
    auto op = s_->work_besides_previews();
    co_return co_await std::move(op);
  }
  bool goal_is_active() const override { return s_->goal_is_active(); }
  void resume_work() override { s_->resume_work(); }
  std::string saved_session_id() const override { return s_->session_id(); }
  std::string account_id() const override { return s_->account_id(); }
  dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>> canvases_to_hand_over()
      override {
    auto op = s_->canvases_to_hand_over();
    co_return co_await std::move(op);
  }
  dovek_async::Async<std::expected<void, std::string>> retire_previews() override {
    auto op = s_->retire_previews();
    co_return co_await std::move(op);
  }

 private:
  SessionHandle s_;
};

class LibraryPreviews final : public PreviewServers {
 public:
  explicit LibraryPreviews(std::shared_ptr<CanvasLibrary> library) : library_(std::move(library)) {}
  dovek_async::Async<std::expected<void, std::string>> retire_previews() override {
    auto op = library_->stop_all();
    // The sense is inverted here: stop_all gives a value on failure, and an empty result is
    // success.
    auto failed = co_await std::move(op);
    if (failed) co_return std::unexpected(std::move(*failed));
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<CanvasLibrary> library_;
};

class HubStopView final : public StopHub {
 public:
  HubStopView(std::shared_ptr<SessionHub> hub, std::optional<dovek_async::Executor> blocking)
      : hub_(std::move(hub)), blocking_(std::move(blocking)) {}

  dovek_async::Async<void> file_work(std::function<void()> work) override {
    if (!blocking_) {
      work();
      co_return;
    }
    // A task of its own: a caller that gives up never cancels the await on the pool.
    auto ex_op = dovek_async::current_executor();
    auto ex = co_await std::move(ex_op);
    auto job = dovek_async::spawn(ex, dovek_async::run_blocking(*blocking_, std::move(work)));
    auto join_op = job.join();
    co_await std::move(join_op);
  }

  bool stoppable() const override { return hub_->stoppable(); }
  dovek_async::Async<std::unique_ptr<ClosedHold>> hold_closed() override {
    auto op = hub_->hold_gate();
    auto hold = co_await std::move(op);
    co_return std::make_unique<Gate>(std::move(hold));
  }
  dovek_async::Async<std::unique_ptr<Hold>> hold_lifecycle() override {
    auto op = hub_->lock_lifecycle();
    auto guard = co_await std::move(op);
    co_return std::make_unique<Lifecycle>(std::move(guard));
  }
  dovek_async::Async<std::vector<std::shared_ptr<StopSession>>> snapshot_sessions() override {
    std::vector<std::shared_ptr<StopSession>> out;
    // Wrappers are made anew per call, so two snapshots hold different view objects for the same
    // session; do not compare them by pointer.
    for (auto& s : hub_->snapshot_sessions()) out.push_back(std::make_shared<SessionStopView>(std::move(s)));
    co_return out;
  }
  dovek_async::Async<std::vector<WorkingSession>> working_sessions() override {
    auto op = hub_->working_sessions();
    co_return co_await std::move(op);
  }
  dovek_async::Async<std::optional<std::vector<WorkingSession>>> begin_stop() override {
    auto op = hub_->begin_stop();
    co_return co_await std::move(op);
  }
  dovek_async::Async<std::optional<std::vector<WorkingSession>>> stop() override {
    auto op = hub_->stop();
    co_return co_await std::move(op);
  }
  bool begin_upgrade() override { return hub_->begin_upgrade(); }
  bool upgrading() const override { return hub_->upgrading(); }
  void raise_stop() override { hub_->raise_stop(); }
  std::shared_ptr<canvas_recovery::Handoff> handoff() const override { return hub_->handoff(); }
  std::vector<std::shared_ptr<PreviewServers>> libraries() const override {
    std::vector<std::shared_ptr<PreviewServers>> out;
    for (auto& l : hub_->libraries()) out.push_back(std::make_shared<LibraryPreviews>(std::move(l)));
    return out;
  }

 private:
  // Destroying the wrapper destroys the guard inside it, which is how retire_server gives the lock
  // back when it resets its pointer.
  struct Gate final : ClosedHold {
    explicit Gate(SessionHub::GateHold h) : hold(std::move(h)) {}
    void set_closed() override { hold.close(); }
    SessionHub::GateHold hold;
  };
  struct Lifecycle final : Hold {
    explicit Lifecycle(SessionHub::LifecycleHold h) : hold(std::move(h)) {}
    SessionHub::LifecycleHold hold;
  };
  std::shared_ptr<SessionHub> hub_;
  std::optional<dovek_async::Executor> blocking_;
};

}  // namespace

// Without a pool, file work runs on the thread that runs the coroutine. The closed flag and the
// upgrade mark live in the hub, so separate views of one hub share them.
std::shared_ptr<StopHub> stop_view(std::shared_ptr<SessionHub> hub) {
  return std::make_shared<HubStopView>(std::move(hub), std::nullopt);
}

std::shared_ptr<StopHub> stop_view(std::shared_ptr<SessionHub> hub, dovek_async::Executor blocking) {
  return std::make_shared<HubStopView>(std::move(hub), std::move(blocking));
}

}  // namespace dovek_app_server::hub
