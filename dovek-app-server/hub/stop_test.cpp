/*
 * Checks the stop, upgrade and retire steps in two layers. The first runs them on fakes whose
 * sessions are settable fields and whose hub logs holds, closing and stops, so that tests can
 * assert the exact order. The second runs them through stop_view on a real SessionHub with a live
 * test session, which exercises the adapters as well. Both layers use real recovery and handoff
 * files under a temporary home and block on a runtime that the fixture owns.
 */
#include "dovek-app-server/hub/stop.h"

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/recovery.h"
#include "log/log.h"
#include "process/child.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_app_server::hub {
namespace {

namespace fs = std::filesystem;
using dovek_protocol::v1::ErrorCode;
using dovek_protocol::v1::WorkingSession;
using namespace std::chrono_literals;

// By default an idle session of the program's own engine. The fields are independent: a session in
// mid-turn needs both `running`, which the upgrade wait polls, and a `summary` with kind 1, which
// the recovery entry is built from.
struct FakeSession final : StopSession {
  bool external = false;
  bool side = false;
  // Atomic because the detached upgrade task reads it on the runtime while the test thread clears
  // it.
  std::atomic<bool> running{false};
  std::optional<WorkingSession> summary;
  bool goal = false;
  std::string saved_id;
  std::string account = "acct";
  // Returned as it stands, so a test can put an error here to make the handover fail.
  std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error> canvases =
      std::vector<canvas_recovery::OpenCanvas>{};
  // Default construction of this expected means success.
  std::expected<void, std::string> previews_result;
  std::unique_ptr<dovek_process::Child> preview;  // the process that serves its canvas preview
  int resumed = 0;
  int previews_retired = 0;

  bool is_external() const override { return external; }
  bool is_side() const override { return side; }
  dovek_async::Async<bool> turn_running() override { co_return running.load(); }
  // work_to_retire is not overridden, so the base default brings a retirement to this same
  // summary.
  dovek_async::Async<std::optional<WorkingSession>> working_summary() override { co_return summary; }
  bool goal_is_active() const override { return goal; }
  void resume_work() override { ++resumed; }
  std::string saved_session_id() const override { return saved_id; }
  std::string account_id() const override { return account; }
  dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>> canvases_to_hand_over()
      override {
    co_return canvases;
  }
  // Counts the call even when the configured result is a failure. The wait after the kill reaps
  // the child; without it the process would linger as a zombie and a later probe of its pid would
  // still find it.
  dovek_async::Async<std::expected<void, std::string>> retire_previews() override {
    ++previews_retired;
    if (preview) {
      preview->kill();
      preview->wait();
    }
    co_return previews_result;
  }
};

struct FakeLibrary final : PreviewServers {
  std::expected<void, std::string> result;
  int retired = 0;
  dovek_async::Async<std::expected<void, std::string>> retire_previews() override {
    ++retired;
    co_return result;
  }
};

// Keeps the rules of the hub interface in memory and logs what happens to it. Counters and events
// share one mutex because the upgrade task raises the stop from the runtime while the test thread
// waits or reads.
class FakeHub final : public StopHub {
 public:
  // Serves for both holds, told apart by `what`. The constructor and destructor write the log
  // entries, so the event list shows exactly when a hold was taken and released. It refers to the
  // hub and must not outlive it.
  struct Held final : ClosedHold {
    FakeHub& h;
    std::string what;
    Held(FakeHub& hub, std::string w) : h(hub), what(std::move(w)) { h.note("take " + what); }
    ~Held() override { h.note("release " + what); }
    void set_closed() override {
      h.closed = true;
      h.note("closed");
    }
  };

  bool stoppable_ = true;
  bool closed = false;
  std::atomic<bool> upgrading_{false};
  std::shared_ptr<canvas_recovery::Handoff> handoff_;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::shared_ptr<FakeLibrary>> libraries_;

  bool stoppable() const override { return stoppable_; }
  dovek_async::Async<std::unique_ptr<ClosedHold>> hold_closed() override {
    co_return std::make_unique<Held>(*this, "closed");
  }
  dovek_async::Async<std::unique_ptr<Hold>> hold_lifecycle() override {
    co_return std::make_unique<Held>(*this, "lifecycle");
  }
  dovek_async::Async<std::vector<std::shared_ptr<StopSession>>> snapshot_sessions() override {
    co_return std::vector<std::shared_ptr<StopSession>>(sessions.begin(), sessions.end());
  }
  // Lists side and external sessions too; a session is left out only when it has no summary.
  dovek_async::Async<std::vector<WorkingSession>> working_sessions() override {
    std::vector<WorkingSession> out;
    for (auto& s : sessions)
      if (s->summary) out.push_back(*s->summary);
    co_return out;
  }
  // Refuses before it takes a hold, so an unstoppable hub logs nothing. The inner block ends the
  // hold before the sessions are listed, which puts "release closed" ahead of a later "stop".
  dovek_async::Async<std::optional<std::vector<WorkingSession>>> begin_stop() override {
    if (!stoppable_) co_return std::nullopt;
    {
      auto hold_op = hold_closed();
      auto hold = co_await std::move(hold_op);
      hold->set_closed();
    }
    auto op = working_sessions();
    co_return co_await std::move(op);
  }
  dovek_async::Async<std::optional<std::vector<WorkingSession>>> stop() override {
    auto op = begin_stop();
    auto working = co_await std::move(op);
    // With an upgrade under way the signal is left to the upgrade task, so a plain stop cannot cut
    // its wait short.
    if (working && !upgrading_) raise_stop();
    co_return working;
  }
  // The exchange returns the old value: the first caller gets false back and so true, and later
  // callers get false.
  bool begin_upgrade() override { return !upgrading_.exchange(true); }
  bool upgrading() const override { return upgrading_; }
  void raise_stop() override {
    // The note comes before the lock because note takes the same non-recursive mutex. It also
    // means that "stop" is in the log by the time wait_stop wakes.
    note("stop");
    std::lock_guard lock(mu_);
    ++stops_;
    cv_.notify_all();
  }
  std::shared_ptr<canvas_recovery::Handoff> handoff() const override { return handoff_; }
  std::vector<std::shared_ptr<PreviewServers>> libraries() const override {
    return {libraries_.begin(), libraries_.end()};
  }

  int stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }
  // Waits, without a deadline of any weight, for the stop the upgrade task raises.
  bool wait_stop(std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mu_);
    // The predicate covers a stop raised before the wait began. The result is false only if the
    // limit passes without one.
    return cv_.wait_for(lock, limit, [&] { return stops_ > 0; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int stops_ = 0;
  std::vector<std::string> events_;
};

// `kinds` as wire numbers.
WorkingSession working(std::string thread, std::vector<int32_t> kinds, std::vector<std::string> commands = {}) {
  std::vector<dovek_protocol::v1::WorkKind> wire;
  // The number is kept as given, so tests can pass values such as 9 and 12 that the recovery step
  // must drop.
  for (int32_t k : kinds) wire.push_back(dovek_protocol::v1::WorkKind{k});
  return {.thread_id = std::move(thread),
          .cwd = "/work",
          .kinds = std::move(wire),
          .background_commands = std::move(commands)};
}

// Fixture for the fake hub. Each request helper blocks until the answer is there, but the task
// detached by an upgrade stop goes on running on `rt` afterwards.
class StopAndRetire : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  fs::path recovery_file() const { return state_root() / "app-server" / "recovery.json"; }
  fs::path handoff_file() const { return state_root() / "app-server" / "canvas-handoff.json"; }
  // The test and the hub share the session, so a test can change its fields after a request has
  // started. The order of the calls is the snapshot order.
  std::shared_ptr<FakeSession> add(std::string saved_id) {
    auto s = std::make_shared<FakeSession>();
    s->saved_id = std::move(saved_id);
    hub->sessions.push_back(s);
    return s;
  }
  void run(dovek_async::Async<void> op) { dovek_async::block_on(rt.executor(), std::move(op)); }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  [[nodiscard]] std::expected<dovek_protocol::v1::ServerShutdownResponse, ClientError> stop(bool upgrade,
                                                                                            bool remote = false) {
    dovek_protocol::v1::ServerShutdownRequest request;
    request.upgrade = upgrade;
    return run(stop_server(hub, remote, paths(), request));
  }
  [[nodiscard]] std::expected<dovek_protocol::v1::ServerRetireResponse, ClientError> retire_request(
      bool remote = false) {
    return run(retire_server(hub, remote, paths()));
  }
  // Joins the numeric code and the text so that one comparison checks both; the tests expect 1 for
  // an invalid request, 6 for an internal error and 7 for a forbidden one.
  static std::string error_of(const ClientError& e) {
    return std::to_string(static_cast<int>(e.code)) + " " + e.message;
  }

  // Must be declared before `hub`, whose initializer takes the blocking executor from it; members
  // are initialized in declaration order.
  dovek_async::Runtime rt{2, 1};
  std::shared_ptr<FakeHub> hub = [this] {
    auto made = std::make_shared<FakeHub>();
    made->handoff_ = std::make_shared<canvas_recovery::Handoff>(rt.blocking_executor());
    return made;
  }();
};

// The hub is unstoppable throughout, so a remote request answered with code 7 shows that the
// remote check comes before the stoppable check.
TEST_F(StopAndRetire, RefusalsLeaveTheHubOpen) {
  hub->stoppable_ = false;
  EXPECT_EQ(error_of(stop(false, /*remote=*/true).error()), "7 Only a client on this machine may stop the server");
  EXPECT_EQ(error_of(retire_request(/*remote=*/true).error()), "7 Only a client on this machine may retire the server");
  // The chat's in-process server shares its hub but is not stoppable.
  EXPECT_EQ(error_of(stop(false).error()), "1 This server cannot be stopped this way");
  EXPECT_EQ(error_of(stop(true).error()), "1 This server cannot be stopped this way");
  EXPECT_EQ(error_of(retire_request().error()), "1 This server cannot be retired this way");
  EXPECT_FALSE(hub->closed);
  // The refused upgrade stop returned before begin_upgrade, so the one chance to start an upgrade
  // has not been used up.
  EXPECT_FALSE(hub->upgrading_);
  EXPECT_EQ(hub->stops(), 0);
  // Not even a hold was taken for the refused requests.
  EXPECT_TRUE(hub->events().empty());
}

TEST_F(StopAndRetire, PlainStopClosesAndStopsAtOnce) {
  add("s1")->summary = working("t1", {1});
  add("s2")->summary = working("t2", {4});
  // Has no summary, so it is missing from the answer's two working sessions.
  add("s3");
  auto answer = stop(false);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->working.size(), 2u);
  EXPECT_EQ(answer->working[0].thread_id, "t1");
  EXPECT_EQ(answer->working[1].thread_id, "t2");
  EXPECT_TRUE(hub->closed);
  EXPECT_EQ(hub->stops(), 1);
  EXPECT_EQ(hub->events(), (std::vector<std::string>{"take closed", "closed", "release closed", "stop"}));
  EXPECT_FALSE(fs::exists(recovery_file()));
}

// An upgrade stop mid-turn answers at once, waits for the turn, then records the sessions to
// carry on under their saved ids.
TEST_F(StopAndRetire, UpgradeStopWaitsForTheTurnAndRecordsSavedIds) {
  auto busy = add("saved-busy");
  busy->running = true;
  // Kind 12 is dropped, kind 1 makes the entry interrupted, and the command ends up in
  // stopped_processes.
  busy->summary = working("thread-busy", {1, 3, 12}, {"npm run dev"});
  auto goal = add("saved-goal");
  goal->goal = true;
  // Kind 4 earns no entry alone; the active goal does.
  goal->summary = working("thread-goal", {4});
  add("saved-automation")->summary = working("thread-automation", {6});
  add("saved-cloud")->summary = working("thread-cloud", {8});
  // After 9 is dropped, 2 and 3 remain, which are no reason to carry a session on.
  add("saved-other")->summary = working("thread-other", {2, 3, 9});
  add("saved-idle");
  auto side = add("saved-side");
  side->side = true;
  side->summary = working("thread-side", {1});
  auto external = add("saved-external");
  external->external = true;
  external->summary = working("thread-external", {1});

  auto answer = stop(true);
  ASSERT_TRUE(answer);
  // Eight sessions were added and the idle one has no summary, which leaves seven. The side and
  // external ones are counted here but not recorded below.
  EXPECT_EQ(answer->working.size(), 7u);
  EXPECT_TRUE(hub->closed);
  // A second upgrade stop and a plain stop start nothing and do not stop early.
  EXPECT_EQ(stop(true)->working.size(), 7u);
  EXPECT_TRUE(stop(false));
  // This cannot race with the upgrade task, because `busy` still reports a running turn and its
  // one-minute wait has hardly begun.
  EXPECT_EQ(hub->stops(), 0);
  EXPECT_FALSE(fs::exists(recovery_file()));

  busy->running = false;
  ASSERT_TRUE(hub->wait_stop());
  EXPECT_EQ(hub->stops(), 1);
  // The file can be read right after the stop, since the upgrade task awaits the write before it
  // raises the signal.
  auto taken = recovery::take(paths());
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken,
            (std::vector<recovery::Recovered>{
                {.session_id = "saved-busy", .interrupted = true, .goal = false, .stopped_processes = {"npm run dev"}},
                {.session_id = "saved-goal", .interrupted = false, .goal = true, .stopped_processes = {}},
                {.session_id = "saved-automation", .interrupted = false, .goal = false, .stopped_processes = {}},
                {.session_id = "saved-cloud", .interrupted = false, .goal = false, .stopped_processes = {}},
            }));
}

TEST_F(StopAndRetire, TurnThatNeverEndsIsRecordedInterruptedAtTheDeadline) {
  auto busy = add("saved-busy");
  busy->running = true;
  busy->summary = working("t", {1});
  // Calls the task directly with a short limit. The turn keeps reporting as running, so the loop
  // polls about every 100 ms and ends at the 300 ms deadline, not on an idle hub.
  run(finish_upgrade(paths(), 300ms, hub));
  EXPECT_EQ(hub->stops(), 1);
  auto taken = recovery::take(paths());
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_TRUE((*taken)[0].interrupted);
}

TEST_F(StopAndRetire, UnsavedRecoveryFileIsWarnedAndTheServerStopsAnyway) {
  fs::create_directories(state_root());
  // A regular file where the folder should be makes the write of the recovery file fail.
  std::ofstream(state_root() / "app-server") << "not a folder";
  dovek_log::Capture log;
  // The long limit costs no time: with no sessions the first check finds no turn and leaves the
  // loop.
  run(finish_upgrade(paths(), 60s, hub));
  EXPECT_EQ(hub->stops(), 1);
  std::vector<std::string> warned;
  for (auto& e : log.events())
    if (e.level == dovek_log::Level::Warn && e.target == "dovek_app_server::hub") warned.push_back(e.message);
  EXPECT_EQ(warned, std::vector<std::string>{"the update's recovery file was not saved"});
}

// Each of three reasons to decline is tried alone: a summary, an active goal without a summary,
// and the summary of an external session.
TEST_F(StopAndRetire, RetireDeclinedWhileWorkRemains) {
  auto live = add("s1");
  auto busy = add("s2");
  busy->summary = working("t2", {4});
  auto external = add("s3");
  external->external = true;
  auto answer = retire_request();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->retiring);
  EXPECT_FALSE(hub->closed);
  EXPECT_EQ(hub->stops(), 0);
  // The idle session is resumed as well as the busy one, since a declined retirement resumes all
  // sessions that are not external.
  EXPECT_EQ(live->resumed, 1);
  EXPECT_EQ(busy->resumed, 1);
  EXPECT_EQ(external->resumed, 0);
  // The session ahead of the busy one passed its checks, yet its previews were left running
  // because stopping starts only after the whole snapshot has passed.
  EXPECT_EQ(live->previews_retired, 0);
  // There is no "closed" or "stop", and the closed hold is released before the lifecycle hold, the
  // reverse of the successful case.
  EXPECT_EQ(hub->events(),
            (std::vector<std::string>{"take closed", "take lifecycle", "release closed", "release lifecycle"}));
  busy->summary.reset();
  busy->goal = true;
  EXPECT_FALSE(retire_request()->retiring);
  busy->goal = false;
  external->summary = working("t3", {1});
  EXPECT_FALSE(retire_request()->retiring);
}

// A retirement hands the open canvases over under the saved session ids, stops every preview,
// and leaves the sessions loaded.
TEST_F(StopAndRetire, RetireHandsCanvasesOverAndStopsPreviewsButNoSession) {
  auto a = add("saved-a");
  a->canvases = std::vector<canvas_recovery::OpenCanvas>{{"c1", "/work/c1"}, {"c2", "/work/c2"}};
  // A real process stands behind the preview, so the test can see that it is gone and not merely
  // that a method was called.
  dovek_process::Spec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  spec.out = dovek_process::Stream::Null;
  spec.err = dovek_process::Stream::Null;
  auto child = dovek_process::spawn(spec);
  ASSERT_TRUE(child);
  // Read before the move below, which leaves the local pointer empty.
  const pid_t preview_pid = (*child)->pid();
  a->preview = std::move(*child);
  auto b = add("saved-b");
  b->account = "other";
  auto library = std::make_shared<FakeLibrary>();
  hub->libraries_.push_back(library);

  auto answer = retire_request();
  ASSERT_TRUE(answer) << error_of(answer.error());
  EXPECT_TRUE(answer->retiring);
  EXPECT_TRUE(hub->closed);
  EXPECT_EQ(hub->stops(), 1);
  // The hub is closed and the stop raised while both holds are still in place.
  EXPECT_EQ(hub->events(), (std::vector<std::string>{"take closed", "take lifecycle", "closed", "stop",
                                                     "release lifecycle", "release closed"}));
  EXPECT_EQ(hub->sessions.size(), 2u);
  EXPECT_EQ(a->previews_retired, 1);
  // This session has no canvases and gets no record, but its previews are retired all the same.
  EXPECT_EQ(b->previews_retired, 1);
  EXPECT_EQ(library->retired, 1);
  // Signal 0 sends nothing and only probes the pid. ESRCH means that the process has ended and has
  // been reaped.
  EXPECT_EQ(::kill(preview_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The record carries canvas ids without their paths, and an account id beside the saved session
  // id.
  EXPECT_EQ(dovek_testing::read_file(handoff_file()),
            R"([{"session_id":"saved-a","account_id":"acct","canvases":["c1","c2"]}])");
  // The next server finds the canvases of the reloaded session pending.
  canvas_recovery::Handoff next{rt.blocking_executor()};
  EXPECT_EQ(run(next.pending(paths(), "saved-a", "acct", "c2")), true);
}

TEST_F(StopAndRetire, RetireFailuresAreInternalErrorsAndTheHubStaysOpen) {
  auto s = add("s1");
  s->canvases = std::vector<canvas_recovery::OpenCanvas>{{"c1", "/work/c1"}};
  fs::create_directories(handoff_file().parent_path());
  // An object where a list of records is expected makes the handoff fail before a preview is
  // stopped.
  std::ofstream(handoff_file()) << "{}";
  auto malformed = retire_request();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().code, ErrorCode::Internal);
  EXPECT_NE(malformed.error().message.find("invalid type: map, expected a sequence"), std::string::npos)
      << malformed.error().message;
  EXPECT_FALSE(hub->closed);
  // A failed retirement resumes the sessions just as a declined one does.
  EXPECT_EQ(s->resumed, 1);

  fs::remove(handoff_file());
  hub->handoff_ = std::make_shared<canvas_recovery::Handoff>(rt.blocking_executor());
  s->previews_result = std::unexpected(std::string("preview server did not stop"));
  // The prefix comes from the CanvasHandoff error used for session previews; the library failure
  // further down is a plain message and has none.
  EXPECT_EQ(error_of(retire_request().error()), "6 Canvas update handoff failed: preview server did not stop");
  // The records were written before the previews failed, and stay.
  EXPECT_TRUE(fs::exists(handoff_file()));

  // Session previews must succeed again, or their failure would be reported before the libraries
  // are reached.
  s->previews_result = {};
  auto library = std::make_shared<FakeLibrary>();
  library->result = std::unexpected(std::string("library preview did not stop"));
  hub->libraries_.push_back(library);
  EXPECT_EQ(error_of(retire_request().error()), "6 library preview did not stop");

  hub->handoff_ = nullptr;
  // The failing library is still in place but is not reached, since a missing handoff ends the
  // retirement before previews are stopped.
  EXPECT_EQ(error_of(retire_request().error()), "6 Only shared runtimes can retire with Canvas recovery");
  // The handoff is still null, yet the canvas error is the one reported, because the sessions are
  // asked before the handoff is looked up.
  s->canvases = std::unexpected(error::Error(error::Error::Io{"canvas references unreadable"}));
  EXPECT_EQ(error_of(retire_request().error()), "6 canvas references unreadable");
  EXPECT_FALSE(hub->closed);
  EXPECT_EQ(hub->stops(), 0);
}

// Calls retire directly, which neither closes the hub nor raises the stop, so the same session can
// be handed over twice in a row. The second pass must merge with the record on disk instead of
// adding to it.
TEST_F(StopAndRetire, RetiringTwiceKeepsOneRecordPerCanvas) {
  auto s = add("s1");
  s->canvases = std::vector<canvas_recovery::OpenCanvas>{{"c1", "/work/c1"}};
  ASSERT_TRUE(run(retire({s}, *hub, paths())).value());
  ASSERT_TRUE(run(retire({s}, *hub, paths())).value());
  EXPECT_EQ(dovek_testing::read_file(handoff_file()), R"([{"session_id":"s1","account_id":"acct","canvases":["c1"]}])");
}

}  // namespace
}  // namespace dovek_app_server::hub

#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/subscribers.h"

namespace dovek_app_server::hub {
namespace {

// A loaded session of the program's own engine, as far as the hub and a retirement read it.
class LiveTestSession final : public backend::Session {
 public:
  LiveTestSession(std::string thread_id, std::string session_id)
      : thread_id_(std::move(thread_id)), session_id_(std::move(session_id)) {}

  // Any kind but External makes the view treat the session as the program's own, so it can be
  // recorded, resumed and retired.
  backend::Kind kind() const override { return backend::Kind::Live; }
  const std::string& thread_id() const override { return thread_id_; }
  const std::string& session_id() const override { return session_id_; }
  const std::string& account_id() const override { return account_; }
  bool is_side() const override { return false; }
  const subscribers::Subscribers& subscribers() const override { return subscribers_; }
  void unsubscribe(uint64_t client) const override { subscribers_.remove(client); }
  bool is_working() const override { return running; }
  dovek_async::Async<std::optional<Instant>> idle_since() const override { co_return std::nullopt; }
  bool turn_running() const override { return running; }
  // Tied to `running`, so one flag drives both the wait for turns and the summary: kind 1 while it
  // is set, no summary once it is cleared.
  dovek_async::Async<std::optional<WorkingSession>> keeps_loaded() const override {
    if (!running) co_return std::nullopt;
    co_return working(thread_id_, {1});
  }
  dovek_async::Async<void> shut_down() const override {
    // Must stay at zero in a retirement, which leaves sessions loaded. The counter is mutable
    // because the interface method is const.
    ++shut_downs;
    co_return;
  }

  bool goal_is_active() const override { return false; }
  void resume_work() const override {}
  dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>> canvases_to_hand_over()
      const override {
    co_return std::vector<canvas_recovery::OpenCanvas>{{"c1", "/work/c1"}};
  }
  // Allowed in a const method because the constness of the unique_ptr does not extend to the child
  // it points to. The child is reaped for the same reason as in the fake session.
  dovek_async::Async<std::expected<void, std::string>> retire_previews() const override {
    if (preview) {
      preview->kill();
      preview->wait();
    }
    co_return std::expected<void, std::string>{};
  }
  // The summary here does not mention previews, so there is nothing to leave out of it.
  dovek_async::Async<std::optional<WorkingSession>> work_besides_previews() const override {
    auto op = keeps_loaded();
    co_return co_await std::move(op);
  }

  std::atomic<bool> running{false};
  mutable std::atomic<int> shut_downs{0};
  std::unique_ptr<dovek_process::Child> preview;

 private:
  std::string thread_id_;
  std::string session_id_;
  std::string account_ = "acct";
  subscribers::Subscribers subscribers_;
};

// Runs the steps on a real hub through the adapters. The hub starts out unstoppable, so a test
// that expects success must call set_stoppable first.
class RealHub : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  [[nodiscard]] std::expected<dovek_protocol::v1::ServerShutdownResponse, ClientError> stop(bool upgrade) {
    dovek_protocol::v1::ServerShutdownRequest request;
    request.upgrade = upgrade;
    // A new view is made per request; what must last between requests is kept in the shared hub.
    return run(stop_server(stop_view(hub), /*remote=*/false, paths(), request));
  }
  // Blocks until the hub's stop has been raised, so a missing signal shows up as a test that
  // hangs.
  void stopped() { dovek_async::block_on(rt.executor(), hub->stopped()); }

  dovek_async::Runtime rt{2, 1};
  std::shared_ptr<SessionHub> hub = SessionHub::with_idle_timeout(
      std::chrono::seconds(60), std::make_shared<canvas_recovery::Handoff>(rt.blocking_executor()));
};

// The chat's in-process server shares its hub but may not be stopped or retired by a client.
TEST_F(RealHub, InProcessChatHubCannotBeStopped) {
  auto refused = stop(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidRequest);
  EXPECT_EQ(refused.error().message, "This server cannot be stopped this way");
  auto retired = run(retire_server(stop_view(hub), /*remote=*/false, paths()));
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().message, "This server cannot be retired this way");
  EXPECT_FALSE(hub->is_closed());
  // Admission still works, so the two refusals did not close the hub.
  EXPECT_TRUE(run(hub->admit()).has_value());
}

TEST_F(RealHub, UpgradeStopMidTurnRecordsTheSavedSession) {
  hub->set_stoppable();
  auto s = std::make_shared<LiveTestSession>("thread-1", "saved-1");
  s->running = true;
  hub->install(s);
  // Besides closing the hub, this detaches an upgrade task with the full one-minute wait, which
  // keeps polling while the session's turn runs.
  ASSERT_TRUE(stop(true));
  EXPECT_TRUE(hub->is_closed());
  EXPECT_FALSE(run(hub->admit()).has_value());
  // The turn runs on past the wait: cut short, it is recorded as interrupted.
  dovek_async::block_on(rt.executor(), finish_upgrade(paths(), std::chrono::milliseconds(200), stop_view(hub)));
  auto taken = recovery::take(paths());
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  // The saved id is recorded and not "thread-1", which shows that the adapter passes session_id
  // through.
  EXPECT_EQ((*taken)[0].session_id, "saved-1");
  EXPECT_TRUE((*taken)[0].interrupted);
  // Lets the detached upgrade task leave its loop at the next poll instead of waiting out its
  // minute.
  s->running = false;
  stopped();
  // A second wait must return too: once raised, the stop stays raised.
  stopped();
}

// The steps' file work runs on the server's blocking pool, never on a thread of the runtime.
TEST_F(RealHub, FileWorkRunsOnTheServersPool) {
  auto view = stop_view(hub, rt.blocking_executor());
  auto ids = std::make_shared<std::pair<std::thread::id, std::thread::id>>();
  // The state is passed as parameters because a coroutine keeps those in its own frame, whereas
  // captures would stay in the lambda object.
  auto body = [](std::shared_ptr<StopHub> view,
                 std::shared_ptr<std::pair<std::thread::id, std::thread::id>> ids) -> dovek_async::Async<void> {
    ids->first = std::this_thread::get_id();
    auto op = view->file_work([ids] { ids->second = std::this_thread::get_id(); });
    co_await std::move(op);
  };
  dovek_async::block_on(rt.executor(), body(view, ids));
  // A default id stands for no thread, so this shows that the work ran before the await returned;
  // the next check shows that it ran on another thread.
  EXPECT_NE(ids->second, std::thread::id());
  EXPECT_NE(ids->first, ids->second);
}

TEST_F(RealHub, RetireLeavesSessionsLoadedAndPreviewsGone) {
  hub->set_stoppable();
  auto s = std::make_shared<LiveTestSession>("thread-1", "saved-1");
  dovek_process::Spec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  spec.out = dovek_process::Stream::Null;
  spec.err = dovek_process::Stream::Null;
  auto child = dovek_process::spawn(spec);
  ASSERT_TRUE(child);
  const pid_t preview_pid = (*child)->pid();
  s->preview = std::move(*child);
  hub->install(s);

  auto answer = run(retire_server(stop_view(hub), /*remote=*/false, paths()));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->retiring);
  // Returns because the retirement raised the stop on the real hub.
  stopped();
  EXPECT_TRUE(hub->is_closed());
  // The session is still in the table and was not shut down, although the process behind its
  // preview is gone.
  ASSERT_EQ(hub->snapshot_sessions().size(), 1u);
  EXPECT_EQ(s->shut_downs, 0);
  EXPECT_EQ(::kill(preview_pid, 0), -1);
  canvas_recovery::Handoff next{rt.blocking_executor()};
  // Found under the saved id and the account by a fresh Handoff, so the record went through the
  // file.
  EXPECT_EQ(run(next.pending(paths(), "saved-1", "acct", "c1")), true);
}

}  // namespace
}  // namespace dovek_app_server::hub
