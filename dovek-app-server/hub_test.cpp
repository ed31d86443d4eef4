/*
 * Drives the session hub through fake sessions whose flags the tests set and whose shutdown
 * counters they read. The cases cover filing and lookup, idle reaping, the lifecycle lock, the
 * admission gate, stop signals and shutdown, and end with the rule for replacing a viewed thread.
 * Hub coroutines run on the fixture's runtime while the test thread blocks for their results, so a
 * test can hold a lock or the gate itself and watch another task wait for it. Expected changes are
 * polled for with wait_until; that something does not happen is checked after a short sleep, which
 * covers that interval only.
 */
#include "dovek-app-server/hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/channel.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/viewer.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/completion_outbox.h"
#include "dovek-app-server/session_testing.h"
#include "log/log.h"
#include "testing/wait_until.h"

namespace dovek_app_server {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::hub::SessionHub;
using dovek_app_server::server_testing::FakeSession;
using dovek_app_server::server_testing::TestClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A saved id left empty becomes the thread id, so session("t1") is found as "t1" under account
// "acct". The copy has to come before the moves below, which empty thread.
std::shared_ptr<FakeSession> session(std::string thread, std::string saved = "", std::string account = "acct") {
  if (saved.empty()) saved = thread;
  return std::make_shared<FakeSession>(std::move(thread), std::move(saved), std::move(account));
}

// GoogleTest builds a new fixture for each test, so no runtime is shared between tests. Hubs and
// sessions that are locals of a test body are released before the runtime member goes.
class HubTest : public ::testing::Test {
 protected:
  // Spawns the operation on the runtime and blocks the caller until it has finished. Call it from
  // the test thread: inside a coroutine it would block one of the runtime's own threads.
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt.executor(), std::move(op)).wait();
  }
  // The same for a result that can only be moved.
  template <class T>
  std::shared_ptr<T> hold(dovek_async::Async<T> op) {
    // The result is moved into a shared_ptr inside the coroutine, so only a copyable pointer
    // crosses the task handle. For a lock or gate guard that pointer is the hold itself: dropping
    // its last copy releases it.
    auto wrap = [](dovek_async::Async<T> op) -> dovek_async::Async<std::shared_ptr<T>> {
      co_return std::make_shared<T>(co_await std::move(op));
    };
    return dovek_async::spawn(rt.executor(), wrap(std::move(op))).wait();
  }
  // Makes the session count as watched. The id is the key for taking the viewer off again with
  // subscribers().remove(id).
  void attach(const FakeSession& s, TestClient& client, uint64_t id) {
    auto started = s.thread_started();
    s.subscribers().add(id, client.outbound(), {.name = "viewer"}, started);
  }

  dovek_async::Runtime rt{2, 1};
};

TEST_F(HubTest, InstallingUnderALoadedThreadReplacesWithoutShuttingDown) {
  auto hub = SessionHub::with_idle_timeout(60s);
  auto old = session("t1"), newer = session("t1");
  // install hands back the session it filed; a null result means that the hub refused it, as the
  // shutdown test further down shows.
  EXPECT_EQ(hub->install(old), old);
  hub->install(newer);
  EXPECT_EQ(hub->snapshot_sessions(), (std::vector<dovek_app_server::hub::SessionHandle>{newer}));
  EXPECT_EQ(old->shut_downs, 0);

  run(hub->unload(old));  // no longer the table's entry: nothing happens
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
  EXPECT_EQ(newer->shut_downs + old->shut_downs, 0);
  run(hub->unload(newer));
  EXPECT_TRUE(hub->snapshot_sessions().empty());
  EXPECT_EQ(newer->shut_downs, 1);
}

// Enough sessions that the table's leaves split: each is found, replaced, released and taken
// out by its own thread id, and a snapshot taken before a change keeps what it saw.
TEST_F(HubTest, ManySessionsAreFiledReplacedAndTakenOutOneByOne) {
  constexpr int kCount = 3000;
  auto hub = SessionHub::exclusive();
  std::vector<std::shared_ptr<FakeSession>> first;
  for (int i = 0; i < kCount; ++i) {
    first.push_back(session("thread-" + std::to_string(i), "saved-" + std::to_string(i)));
    ASSERT_EQ(hub->install(first.back()), first.back());
  }
  auto before = hub->snapshot_sessions();
  EXPECT_EQ(before.size(), static_cast<size_t>(kCount));
  std::vector<std::shared_ptr<FakeSession>> second;
  // Weak pointers to the replaced sessions, so that the test can see when the last owner lets go
  // without being an owner itself.
  std::vector<std::weak_ptr<FakeSession>> replaced;
  // Even indices are filed again under the same thread id with a new saved id: thread-4 goes from
  // saved-4 to again-4. The table therefore stays at 3000 entries.
  for (int i = 0; i < kCount; i += 2) {
    second.push_back(session("thread-" + std::to_string(i), "again-" + std::to_string(i)));
    hub->install(second.back());
    replaced.push_back(first[static_cast<size_t>(i)]);
  }
  for (int i = 0; i < kCount; ++i) {
    // second has one entry for each even index, hence the halving: i = 6 expects second[3] under
    // "again-6", while i = 7 still expects first[7] under "saved-7".
    const auto& want = i % 2 ? first[static_cast<size_t>(i)] : second[static_cast<size_t>(i / 2)];
    const std::string saved = (i % 2 ? "saved-" : "again-") + std::to_string(i);
    EXPECT_EQ(hub->find_loaded(saved, "acct"), want) << i;
  }
  // Replacing the entry also retires its old saved id, although the session itself is still alive
  // in first and in the snapshot.
  EXPECT_EQ(hub->find_loaded("saved-0", "acct"), nullptr);
  EXPECT_EQ(hub->snapshot_sessions().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(before.size(), static_cast<size_t>(kCount)) << "a snapshot is not changed by later filings";

  // Takes out the 1500 odd entries, all from the first round, and leaves the 1500 replacements in
  // second.
  for (int i = 1; i < kCount; i += 2) run(hub->unload(first[static_cast<size_t>(i)]));
  EXPECT_EQ(hub->snapshot_sessions().size(), second.size());
  for (int i = 1; i < kCount; i += 2) EXPECT_EQ(first[static_cast<size_t>(i)]->shut_downs, 1) << i;
  for (int i = 1; i < kCount; i += 2) EXPECT_EQ(hub->find_loaded("saved-" + std::to_string(i), "acct"), nullptr) << i;
  EXPECT_EQ(hub->find_loaded("again-0", "acct"), second.front());
  // A replaced session goes with the last table and the last snapshot that hold it.
  first.clear();
  // The hub and first have both let go by now, so the earlier snapshot is what keeps this session
  // alive.
  EXPECT_FALSE(replaced.front().expired());
  before.clear();
  for (const auto& gone : replaced) EXPECT_TRUE(gone.expired());
  for (const auto& s : second) run(hub->unload(s));
  EXPECT_TRUE(hub->snapshot_sessions().empty());
}

// The table is keyed by thread id, and a lookup names the saved session and its account.
TEST_F(HubTest, FindLoadedMatchesTheSavedSessionAndTheAccount) {
  auto hub = SessionHub::with_idle_timeout(60s);
  auto saved = session("thread-a", "saved-1", "acct-x");
  auto unsaved = session("thread-b", "", "acct-x");
  hub->install(saved);
  hub->install(unsaved);
  EXPECT_EQ(hub->find_loaded("saved-1", "acct-x"), saved);
  EXPECT_EQ(hub->find_loaded("saved-1", "acct-y"), nullptr);
  // A thread id is no substitute for a saved id where the two differ; thread-b is found by its
  // thread id because its saved id is the same string.
  EXPECT_EQ(hub->find_loaded("thread-a", "acct-x"), nullptr);
  EXPECT_EQ(hub->find_loaded("thread-b", "acct-x"), unsaved);
  EXPECT_EQ(hub->find_loaded("thread-b", "acct-y"), nullptr);
  // One saved id loaded under two accounts: each account finds its own, whatever the filing order.
  auto other = session("thread-c", "saved-1", "acct-y");
  hub->install(other);
  EXPECT_EQ(hub->find_loaded("saved-1", "acct-x"), saved);
  EXPECT_EQ(hub->find_loaded("saved-1", "acct-y"), other);
  run(hub->unload(other));
  EXPECT_EQ(hub->find_loaded("saved-1", "acct-y"), nullptr);
  EXPECT_EQ(hub->find_loaded("saved-1", "acct-x"), saved);

  // Two resumes of one saved session, each under the lifecycle lock, share one entry.
  auto resume = [&](std::shared_ptr<SessionHub> h) -> dovek_async::Async<std::string> {
    // The lock spans both the lookup and the install. Without it, both resumes could find nothing
    // and each file a session of its own.
    auto lock = h->lock_lifecycle();
    auto guard = co_await std::move(lock);
    auto found = h->find_loaded("saved-2", "acct-x");
    if (!found)
      found = h->install(session("thread-" + std::to_string(h->snapshot_sessions().size()), "saved-2", "acct-x"));
    co_return found->thread_id();
  };
  auto first = dovek_async::spawn(rt.executor(), resume(hub));
  auto second = dovek_async::spawn(rt.executor(), resume(hub));
  EXPECT_EQ(first.wait(), second.wait());
  // Two sessions were left after the unload, so the first resume files "thread-2" and makes three.
  // A second resume that missed it would have filed "thread-3" and made four.
  EXPECT_EQ(hub->snapshot_sessions().size(), 3u);
}

TEST_F(HubTest, TheReaperUnloadsSessionsIdleForTheTimeout) {
  auto hub = SessionHub::with_idle_timeout(60s);
  // Idle times are set relative to this one instant, so a 60 second timeout can be tested without
  // waiting for it.
  const auto now = Clock::now();
  auto idle = session("idle"), young = session("young"), never = session("never"), watched = session("watched"),
       working = session("working"), future = session("future"), busy = session("busy");
  idle->set_idle_since(now - 61s);
  // One second short of the timeout at the start, so the checks that it is still loaded have to
  // run within that second.
  young->set_idle_since(now - 59s + 0s);
  watched->set_idle_since(now - 3600s);
  working->set_idle_since(now - 3600s);
  working->working = true;
  busy->set_idle_since(now - 3600s);
  busy->background = true;              // its children at work, say
  future->set_idle_since(now + 3600s);  // counts as idle for no time
  TestClient viewer(rt.executor());
  attach(*watched, viewer, 1);
  for (auto& s : {idle, young, never, watched, working, future, busy}) hub->install(s);

  // Started after all seven sessions are filed and the viewer is attached, so the first sweep
  // already sees the full picture. With 20ms between sweeps, the sleep below leaves room for
  // several.
  SessionHub::spawn_reaper(hub, rt.executor(), 20ms);
  ASSERT_TRUE(dovek_testing::wait_until([&] { return idle->shut_downs == 1; }));
  std::this_thread::sleep_for(100ms);  // a few more sweeps
  // Seven were filed and only idle has gone. The one called never has no idle time set at all and
  // is kept as well.
  EXPECT_EQ(hub->snapshot_sessions().size(), 6u);
  EXPECT_EQ(hub->find_loaded("idle", "acct"), nullptr);
  for (auto& s : {young, never, watched, working, future, busy}) EXPECT_EQ(s->shut_downs, 0) << s->thread_id();

  // Once idle long enough, and once its viewer has gone, the next sweeps take them.
  young->set_idle_since(now - 61s);
  watched->subscribers().remove(1);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return young->shut_downs == 1 && watched->shut_downs == 1; }));
  EXPECT_EQ(idle->shut_downs, 1);  // shut down once only
  busy->background = false;
  EXPECT_TRUE(dovek_testing::wait_until([&] { return busy->shut_downs == 1; }));
}

TEST_F(HubTest, TheReaperEndsWithItsHub) {
  auto hub = SessionHub::with_idle_timeout(0s);
  auto s = session("t");
  hub->install(s);
  std::weak_ptr<SessionHub> weak = hub;
  SessionHub::spawn_reaper(hub, rt.executor(), 20ms);
  hub.reset();
  EXPECT_TRUE(weak.expired());  // the reaper holds it weakly
  std::this_thread::sleep_for(60ms);
  // Dropping the hub does not shut its sessions down. The test's own pointer keeps this one alive,
  // so its counter can still be read.
  EXPECT_EQ(s->shut_downs, 0);
}

TEST_F(HubTest, UnloadWhenIdleLeavesWatchedAndWorkingSessions) {
  auto hub = SessionHub::with_idle_timeout(60s);
  auto watched = session("watched"), working = session("working"), done = session("done");
  working->working = true;
  TestClient viewer(rt.executor());
  attach(*watched, viewer, 1);
  for (auto& s : {watched, working, done}) {
    hub->install(s);
    // Returns without waiting for the outcome: the decision is made in a task on the executor, so
    // the results below have to be awaited.
    SessionHub::unload_when_idle(hub, s, rt.executor());
  }
  ASSERT_TRUE(dovek_testing::wait_until([&] { return done->shut_downs == 1; }));
  // The tasks run one after the other under the lifecycle lock: once the lock is free, all are over.
  hold(hub->lock_lifecycle());
  EXPECT_EQ(hub->snapshot_sessions().size(), 2u);
  EXPECT_EQ(watched->shut_downs + working->shut_downs, 0);
}

// Whatever loop asks, the lifecycle is held by one at a time in the order they asked.
TEST_F(HubTest, TheLifecycleIsHeldInTheOrderItWasAskedFor) {
  auto hub = SessionHub::with_idle_timeout(60s);
  // Held by the test thread so that all three tasks below have to queue; none can take the lock
  // before the reset.
  auto first = hold(hub->lock_lifecycle());
  auto order = std::make_shared<std::vector<int>>();  // touched under the hold only
  std::vector<dovek_async::TaskHandle<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    // The coroutine gets what it needs as parameters, which are kept in its frame. The closure is
    // a temporary that is gone after this statement, so captures would dangle once the task
    // resumed.
    waiting.push_back(dovek_async::spawn(
        rt.executor(),
        [](std::shared_ptr<SessionHub> h, std::shared_ptr<std::vector<int>> order, int i) -> dovek_async::Async<void> {
          auto op = h->lock_lifecycle();
          auto held = co_await std::move(op);
          order->push_back(i);
          // Sleeps while still holding the lock, which gives a wrongly admitted waiter time to
          // push its number out of turn.
          auto pause = dovek_async::sleep_for(5ms);
          co_await std::move(pause);
        }(hub, order, i)));
    std::this_thread::sleep_for(20ms);  // each asks after the one before
  }
  first.reset();
  // Joining all tasks first makes it sound to read order without the lock.
  for (auto& w : waiting) w.wait();
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
}

TEST_F(HubTest, AStopClosesTheGateAfterAdmittedRequestsAndSignalsOnce) {
  auto hub = SessionHub::with_idle_timeout(60s);
  // Without this, stop() yields no result and leaves the gate open, as OnlyAStoppableHubStops
  // checks.
  hub->set_stoppable();
  auto busy = session("busy"), quiet = session("quiet");
  busy->working = true;
  hub->install(busy);
  hub->install(quiet);
  hub->install(session("third"));

  auto admitted = hold(hub->admit());
  // There are two layers here: the shared_ptr from hold is set in any case, and the optional
  // inside it tells whether the request was admitted.
  ASSERT_TRUE(admitted->has_value());
  auto stopping = dovek_async::spawn(rt.executor(), hub->stop());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stopping.is_finished());  // waits for the admitted request
  // Empties the optional rather than the pointer, which ends the admission and lets the pending
  // stop go on.
  admitted->reset();
  auto working = stopping.wait();
  ASSERT_TRUE(working);
  // The stop reports the sessions still at work, so of the three filed only busy is listed.
  ASSERT_EQ(working->size(), 1u);
  EXPECT_EQ((*working)[0].thread_id, "busy");
  EXPECT_FALSE(*hold(hub->admit()));
  EXPECT_TRUE(hub->is_closed());

  // Raised while nobody waited: the next wait ends at once, the one after waits for a new raise.
  run(hub->stopped());
  auto second = dovek_async::spawn(rt.executor(), hub->stopped());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second.is_finished());
  hub->raise_stop();
  second.wait();
}

// A retirement holds the gate exclusively: an admission waits for it, then gets a hold when the
// retirement declined and none when it closed the hub.
TEST_F(HubTest, AdmissionWaitsForAnExclusiveHoldOfTheGate) {
  auto hub = SessionHub::with_idle_timeout(60s);
  // The declining round has to come first, since closing the gate is final for this hub. Round one
  // drops the gate unclosed and the waiter is admitted; round two closes it and the waiter gets
  // nothing.
  for (bool retires : {false, true}) {
    auto gate = hold(hub->hold_gate());
    auto waiting = dovek_async::spawn(rt.executor(), [](std::shared_ptr<SessionHub> h) -> dovek_async::Async<bool> {
      auto op = h->admit();
      co_return (co_await std::move(op)).has_value();
    }(hub));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished());
    if (retires) gate->close();
    gate.reset();
    EXPECT_EQ(waiting.wait(), !retires);
  }
}

TEST_F(HubTest, OnlyAStoppableHubStops) {
  for (auto hub : {SessionHub::exclusive(), SessionHub::with_idle_timeout(60s)}) {
    EXPECT_FALSE(run(hub->stop()));
    EXPECT_FALSE(hub->is_closed());
    // A refused stop has no lasting effect: requests are still admitted afterwards. The hold
    // obtained here is given back at once.
    EXPECT_TRUE(*hold(hub->admit()));
  }
  EXPECT_TRUE(SessionHub::exclusive()->is_exclusive());
  EXPECT_FALSE(SessionHub::with_idle_timeout(60s)->is_exclusive());
}

TEST_F(HubTest, DuringAnUpgradeAStopLeavesTheSignalToTheUpgrade) {
  auto hub = SessionHub::with_idle_timeout(60s);
  hub->set_stoppable();
  EXPECT_TRUE(hub->begin_upgrade());
  EXPECT_FALSE(hub->begin_upgrade());  // the first caller only
  // The stop itself still succeeds, but unlike a stop without an upgrade it does not raise the
  // signal, so the wait below stays pending until raise_stop is called.
  ASSERT_TRUE(run(hub->stop()));
  auto waiting = dovek_async::spawn(rt.executor(), hub->stopped());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiting.is_finished());
  hub->raise_stop();
  waiting.wait();
}

class FailingLibrary : public dovek_app_server::hub::CanvasLibrary {
 public:
  explicit FailingLibrary(bool fails) : fails_(fails) {}
  // A returned string is the reason for a failure and nullopt means success. The counter is
  // mutable because this method is const, and atomic because it runs on the runtime's threads
  // while the test thread reads it.
  dovek_async::Async<std::optional<std::string>> stop_all() const override {
    ++stops;
    if (fails_) co_return std::string("preview 3 would not stop");
    co_return std::nullopt;
  }
  mutable std::atomic<int> stops{0};

 private:
  bool fails_;
};

TEST_F(HubTest, ShutdownStopsPreviewsAndEverySession) {
  auto hub = SessionHub::with_idle_timeout(60s);
  auto failing = std::make_shared<FailingLibrary>(true), fine = std::make_shared<FailingLibrary>(false);
  EXPECT_EQ(hub->library({"a", "1"}, [&] { return failing; }), failing);
  // The key is already present, so the maker passed here has no effect and the first library comes
  // back.
  EXPECT_EQ(hub->library({"a", "1"}, [&] { return fine; }), failing);  // made once per key
  hub->library({"b", "2"}, [&] { return fine; });
  auto a = session("a"), b = session("b");
  hub->install(a);
  hub->install(b);
  // The capture has to be in place before the shutdown, whose log output it collects.
  dovek_log::Capture logs;
  run(hub->shutdown());
  EXPECT_EQ(failing->stops + fine->stops, 2);
  // Only the failing library logs. Its failure is reported with the reason as a field and keeps
  // neither the other library nor the sessions from being stopped.
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "Could not stop visual previews");
  EXPECT_EQ(logs.events()[0].fields.at(0).second, "preview 3 would not stop");
  EXPECT_EQ(a->shut_downs + b->shut_downs, 2);
  EXPECT_TRUE(hub->snapshot_sessions().empty());
}

// A library whose previews stop only when the test lets them, so that a shutdown can be held
// after it has begun and before it takes the table.
class HeldLibrary final : public hub::CanvasLibrary {
 public:
  dovek_async::Async<std::optional<std::string>> stop_all() const override {
    // Set before the wait, so a test that sees it knows that the shutdown has begun and is now
    // parked here until something is sent to release.
    entered = true;
    auto waiting = release->receive();
    (void)co_await std::move(waiting);
    co_return std::nullopt;
  }
  mutable std::atomic<bool> entered{false};
  std::shared_ptr<dovek_async::Queue<char>> release = std::make_shared<dovek_async::Queue<char>>(1);
};

TEST_F(HubTest, ASessionArrivingAfterShutdownHasBegunIsNotFiledAndIsShutDown) {
  auto hub = SessionHub::with_idle_timeout(60s);
  auto library = std::make_shared<HeldLibrary>();
  hub->library({"a", "1"}, [&] { return library; });
  auto early = session("early");
  hub->install(early);
  auto stopping = dovek_async::spawn(rt.executor(), hub->shutdown());
  ASSERT_TRUE(dovek_testing::wait_until([&] { return library->entered.load(); }));

  auto late = session("late"), later = session("later");
  // A refused install leaves ownership and the duty to shut down with the caller, whereas
  // install_or_shut_down takes care of that itself and reports false.
  EXPECT_EQ(hub->install(late), nullptr);
  EXPECT_EQ(late->shut_downs, 0);  // still the caller's
  EXPECT_FALSE(run(hub->install_or_shut_down(later)));
  EXPECT_EQ(later->shut_downs, 1);
  // The shutdown is still parked in the library, so the session filed earlier remains in the table
  // until it is released.
  EXPECT_EQ(hub->snapshot_sessions(), (std::vector<dovek_app_server::hub::SessionHandle>{early}));

  char go = 1;
  (void)library->release->try_send(go);
  stopping.wait();
  EXPECT_EQ(early->shut_downs, 1);
  EXPECT_TRUE(hub->snapshot_sessions().empty());
  EXPECT_EQ(late->shut_downs, 0);
}

TEST_F(HubTest, WorkingSessionsListsOnlyThoseAtWork) {
  auto hub = SessionHub::with_idle_timeout(60s);
  // An empty hub yields an empty list rather than an error.
  EXPECT_TRUE(run(hub->working_sessions()).empty());
  auto busy = session("busy");
  busy->working = true;
  for (auto& s : {session("a"), busy, session("c")}) hub->install(s);
  auto working = run(hub->working_sessions());
  ASSERT_EQ(working.size(), 1u);
  EXPECT_EQ(working[0].thread_id, "busy");
}

TEST_F(HubTest, TheOutboxIsMadeOnceAndShared) {
  auto hub = SessionHub::with_idle_timeout(60s);
  auto first = hub->outbox("/state");
  // The first call fixes the directory; a different root given later is ignored and the same
  // outbox is returned.
  EXPECT_EQ(hub->outbox("/elsewhere"), first);
  EXPECT_EQ(first->dir(), std::filesystem::path("/state/app-server/notification-outbox"));
}

TEST_F(HubTest, ReplacingTheViewedThread) {
  namespace viewer = dovek_app_server::api::viewer;
  auto shared = SessionHub::with_idle_timeout(60s);
  auto exclusive = SessionHub::exclusive();
  auto main = session("main");
  auto side = session("side");
  side->side = true;
  // These rules hold for both kinds of hub: having no current thread or a main one at rest allows
  // the replacement, while a side conversation refuses it.
  for (const auto* hub : {shared.get(), exclusive.get()}) {
    EXPECT_TRUE(viewer::replace_thread(nullptr, *hub));
    EXPECT_TRUE(viewer::replace_thread(main.get(), *hub));
    auto refused = viewer::replace_thread(side.get(), *hub);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
    EXPECT_EQ(refused.error().message, "Switch to main before replacing a side conversation");
  }
  // A running turn makes the difference between the hubs: a shared one still allows the
  // replacement, an exclusive one reports a conflict.
  main->running = true;
  EXPECT_TRUE(viewer::replace_thread(main.get(), *shared));
  auto refused = viewer::replace_thread(main.get(), *exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, "cannot replace thread while a turn is running");
}

}  // namespace

}  // namespace dovek_app_server
