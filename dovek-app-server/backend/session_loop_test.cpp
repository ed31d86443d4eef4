#include "dovek-app-server/backend/session_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/session_testing.h"
#include "testing/wait_until.h"

namespace dovek_app_server::backend {
namespace {

using dovek_async::Async;

// State that records where it is touched and counts its lifetime.
struct Probe {
  explicit Probe(std::shared_ptr<std::atomic<int>> alive) : alive(std::move(alive)) { ++*this->alive; }
  ~Probe() { --*alive; }
  std::shared_ptr<std::atomic<int>> alive;
  std::vector<int> order;
  int off_loop = 0;
};

template <class T>
T run_on(const dovek_async::Executor& ex, Async<T> task) {
  return dovek_async::spawn(ex, std::move(task)).wait();
}

// A call and a post from another loop, or from a plain thread, run on the session's loop; the
// caller gets the call's value back on its own loop.
TEST(SessionLoopTest, CallsAndPostsRunOnTheSessionsLoop) {
  dovek_async::Runtime rt(2, 1);
  const dovek_async::Loop home = rt.loop(0), other = rt.loop(1);
  SessionActor<Probe> actor(SessionLoop(home), std::make_shared<std::atomic<int>>(0));
  EXPECT_FALSE(actor.loop().here());
  auto body = [&]() -> Async<bool> {
    auto op = actor.call([&](Probe& p) {
      if (!home.running_here()) ++p.off_loop;
      p.order.push_back(1);
      return 7;
    });
    const int got = co_await std::move(op);
    auto awaited = actor.call([&](Probe& p) -> Async<void> {
      co_await dovek_async::sleep_for(std::chrono::milliseconds(1));
      if (!home.running_here()) ++p.off_loop;
      p.order.push_back(2);
    });
    co_await std::move(awaited);
    co_return got == 7 && other.running_here();
  };
  EXPECT_TRUE(run_on(other.executor(), body()));
  std::promise<void> posted;
  actor.post([&](Probe& p) {
    if (!home.running_here()) ++p.off_loop;
    p.order.push_back(3);
    posted.set_value();
  });
  posted.get_future().get();
  auto read = [&]() -> Async<std::pair<std::vector<int>, int>> {
    auto op = actor.call([](Probe& p) { return std::pair(p.order, p.off_loop); });
    co_return co_await std::move(op);
  };
  auto [order, off] = run_on(other.executor(), read());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(off, 0);
}

// A caller cancelled while its call waits on the session's loop cancels the call, and goes on
// only once the call has ended.
TEST(SessionLoopTest, ACancelledCallerCancelsTheCallAndAwaitsItsEnd) {
  dovek_async::Runtime rt(2, 1);
  SessionActor<Probe> actor(SessionLoop(rt.loop(0)), std::make_shared<std::atomic<int>>(0));
  std::promise<void> started;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto body = [&]() -> Async<bool> {
    auto op = actor.call([&started, ended](Probe&) -> Async<void> {
      started.set_value();
      try {
        co_await dovek_async::sleep_for(std::chrono::hours(1));
      } catch (...) {
        *ended = true;
        throw;
      }
    });
    try {
      co_await std::move(op);
    } catch (const boost::system::system_error&) {
      co_return ended->load();
    }
    co_return false;
  };
  auto caller = dovek_async::spawn(rt.loop(1).executor(), body());
  started.get_future().get();
  caller.abort();
  EXPECT_TRUE(caller.wait());
}

// The session ends while calls still wait for its loop: each runs, in the order made, on the
// state, which goes only after the last of them.
TEST(SessionLoopTest, CallsWaitingWhenTheSessionEndsStillRunOnLiveState) {
  dovek_async::Runtime rt(2, 1);
  auto alive = std::make_shared<std::atomic<int>>(0);
  auto actor = std::make_optional<SessionActor<Probe>>(SessionLoop(rt.loop(0)), alive);
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Holds the loop so that the calls below queue behind it.
  actor->post([gate](Probe&) { gate.wait(); });
  constexpr int kCalls = 8;
  std::vector<dovek_async::TaskHandle<int>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto op = actor->call([i](Probe& p) {
      p.order.push_back(i);
      return static_cast<int>(p.order.size());
    });
    calls.push_back(dovek_async::spawn(rt.loop(1).executor(), std::move(op)));
  }
  actor.reset();
  EXPECT_EQ(alive->load(), 1);
  release.set_value();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i].wait(), i + 1);
  // The last call's frame, and with it the state, goes on the session's loop.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return alive->load() == 0; }));
}

// Without a loop, calls and posts run in place.
TEST(SessionLoopTest, WithoutALoopCallsRunInPlace) {
  SessionActor<Probe> actor(SessionLoop(std::nullopt), std::make_shared<std::atomic<int>>(0));
  EXPECT_TRUE(actor.loop().here());
  actor.post([](Probe& p) { p.order.push_back(1); });
  EXPECT_EQ(actor.on_loop().order, std::vector<int>{1});
}

// A deletion retires a session only while no request uses it, and a request that comes during
// the retirement waits for its end.
TEST(SessionLoopTest, UsesAndRetirementExcludeEachOtherOnTheSessionsLoop) {
  dovek_async::Runtime rt(2, 1);
  std::shared_ptr<dovek_app_server::server_testing::FakeSession> session;
  rt.block_on([&] { session = std::make_shared<dovek_app_server::server_testing::FakeSession>("t", "s", "a"); });
  ASSERT_TRUE(session->loop().loop());
  EXPECT_EQ(*session->loop().loop(), rt.loop(0));
  const auto other = rt.loop(1).executor();

  auto use_then_retire = [&]() -> Async<std::pair<bool, bool>> {
    auto using_it = session->begin_use();
    std::optional<Session::Use> use(co_await std::move(using_it));
    auto refused = session->try_retire();
    const bool while_used = (co_await std::move(refused)).has_value();
    use.reset();
    auto trying = session->try_retire();
    const bool after = (co_await std::move(trying)).has_value();
    co_return std::pair(while_used, after);
  };
  EXPECT_EQ(run_on(other, use_then_retire()), std::pair(false, true));

  auto retire = [&]() -> Async<std::shared_ptr<std::optional<Session::Retirement>>> {
    auto op = session->try_retire();
    co_return std::make_shared<std::optional<Session::Retirement>>(co_await std::move(op));
  };
  auto retirement = run_on(other, retire());
  ASSERT_TRUE(*retirement);
  EXPECT_FALSE(*run_on(other, retire()));
  std::atomic<bool> admitted{false};
  auto wait_for_use = [&]() -> Async<void> {
    auto op = session->begin_use();
    auto use = co_await std::move(op);
    admitted = true;
  };
  auto waiter = dovek_async::spawn(other, wait_for_use());
  // Queued after the waiter on both loops: its look comes once the waiter has found the session
  // retiring.
  auto look = [&]() -> Async<bool> {
    auto op = session->loop().call([&] { return admitted.load(); });
    co_return co_await std::move(op);
  };
  EXPECT_FALSE(run_on(other, look()));
  retirement->reset();
  waiter.wait();
  EXPECT_TRUE(admitted.load());
}

// A viewer is attached only once the requests in flight have let go of the session, and no
// request begins a use while it waits; a deletion cannot retire the session meanwhile either. An
// attachment given up while it waits holds nothing back.
TEST(SessionLoopTest, AnAttachmentWaitsForTheUsesInFlightAndHoldsNewOnesBack) {
  dovek_async::Runtime rt(2, 1);
  std::shared_ptr<dovek_app_server::server_testing::FakeSession> session;
  rt.block_on([&] { session = std::make_shared<dovek_app_server::server_testing::FakeSession>("t", "s", "a"); });
  const auto other = rt.loop(1).executor();
  // Runs after everything queued on the session's loop before it.
  auto settled = [&]() -> Async<void> {
    auto op = session->loop().call([] {});
    co_await std::move(op);
  };

  auto use = [&]() -> Async<std::shared_ptr<std::optional<Session::Use>>> {
    auto op = session->begin_use();
    co_return std::make_shared<std::optional<Session::Use>>(co_await std::move(op));
  };
  auto in_flight = run_on(other, use());

  std::optional<Session::Attachment> attachment;
  std::atomic<bool> attached{false};
  auto attach = [&]() -> Async<void> {
    auto op = session->begin_attach();
    attachment.emplace(co_await std::move(op));
    attached = true;
  };
  auto attaching = dovek_async::spawn(other, attach());
  run_on(other, settled());
  EXPECT_FALSE(attached.load()) << "attached while a request still used the session";

  std::atomic<bool> admitted{false};
  auto later_use = [&]() -> Async<void> {
    auto op = session->begin_use();
    auto held = co_await std::move(op);
    admitted = true;
  };
  auto later = dovek_async::spawn(other, later_use());
  auto retire = [&]() -> Async<bool> {
    auto op = session->try_retire();
    co_return (co_await std::move(op)).has_value();
  };
  EXPECT_FALSE(run_on(other, retire()));
  run_on(other, settled());
  EXPECT_FALSE(admitted.load()) << "a new use began while a viewer waited to attach";

  in_flight->reset();
  attaching.wait();
  EXPECT_TRUE(attached.load());
  run_on(other, settled());
  EXPECT_FALSE(admitted.load()) << "a new use began while a viewer was being attached";
  auto release = [&]() -> Async<void> {
    attachment.reset();
    co_return;
  };
  run_on(other, release());
  later.wait();
  EXPECT_TRUE(admitted.load());

  // Given up while it waits: uses begin again at once.
  auto second_use = run_on(other, use());
  auto abandoned = dovek_async::spawn(other, attach());
  run_on(other, settled());
  abandoned.abort();
  EXPECT_ANY_THROW(abandoned.wait());
  run_on(other, settled());
  auto third_use = run_on(other, use());
  EXPECT_TRUE(*third_use);
  second_use->reset();
  third_use->reset();
  EXPECT_TRUE(run_on(other, retire()));
}

}  // namespace
}  // namespace dovek_app_server::backend
