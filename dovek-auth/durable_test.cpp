/*
 * Drives Completion on its own, then DurableRefreshOwner through tasks spawned on a runtime with
 * one loop. The owner tests read running() through on_loop, so a count is taken only after the
 * callers queued earlier have had their turn. A Gate keeps one refresh unfinished while a
 * cancelled caller, a drain and later callers line up behind it. The order of the spawns is
 * therefore part of what is tested and must not be changed lightly.
 */
#include "dovek-auth/durable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"

namespace dovek_auth::refresh::durable {
namespace {

token::StoredToken token_named(std::string access) {
  token::StoredToken t;
  t.access_token = std::move(access);
  return t;
}

using Work = std::function<dovek_async::Async<Outcome>()>;

// Holds the works that await it until it opens.
struct Gate {
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  std::atomic<bool> opened{false};
  // The predicate reaches the gate through a raw `this`, so the gate must outlive each work that
  // awaits it.
  dovek_async::Async<void> passed() {
    co_await dovek_async::wait_until(waiters, [this] { return opened.load(); });
  }
  void open() {
    // The flag is set before the notice, so a woken waiter that checks again finds it true; the
    // other way round it could see false and go back to sleep.
    opened = true;
    waiters->notify_all();
  }
};

// Runs `f` on the runtime's one loop, behind everything queued there before.
template <class F>
auto on_loop(dovek_async::Runtime& rt, F f) {
  // Empty until the coroutine fills it, so the result type needs no default constructor; `f` must
  // return a value, since an optional of void does not compile.
  std::optional<decltype(f())> out;
  // The coroutine uses the captures of a temporary lambda, which lives until block_on has
  // returned; keeping the coroutine for later would leave them dangling.
  dovek_async::block_on(rt.executor(), [&]() -> dovek_async::Async<void> {
    out.emplace(f());
    co_return;
  }());
  return *out;
}

TEST(Completion, AnOutcomeIsTakenOnceAndALaterOneReplacesIt) {
  Completion c;
  EXPECT_TRUE(c.is_pending());
  // Taking too early gives an empty optional and leaves the slot pending, so it does not use up
  // the outcome still to come.
  EXPECT_FALSE(c.take());
  EXPECT_TRUE(c.is_pending());

  c.complete(token_named("first"));
  c.complete(std::unexpected(AuthError::not_logged_in()));
  EXPECT_FALSE(c.is_pending());
  EXPECT_FALSE(c.is_taken());
  auto out = c.take();
  ASSERT_TRUE(out);
  // Two layers are checked here: the optional says that there was something to take, the expected
  // inside it holds the error.
  EXPECT_FALSE(*out) << "the later outcome replaces the earlier one";
  EXPECT_TRUE(c.is_taken());
  EXPECT_FALSE(c.take());

  // Completing after a take fills the slot again, so Taken is not a final state.
  c.complete(token_named("again"));
  EXPECT_FALSE(c.is_taken());
  EXPECT_EQ(c.take().value()->access_token, "again");
}

TEST(Completion, TakersRacingGetTheOutcomeExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    Completion c;
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i)
      takers.emplace_back([&] {
        // Takers may start before the outcome exists and spin on empty takes; the three that lose
        // leave once is_taken turns true.
        while (!c.is_taken())
          if (c.take()) got.fetch_add(1);
      });
    c.complete(token_named("t"));
    for (auto& t : takers) t.join();
    ASSERT_EQ(got.load(), 1) << "round " << round;
  }
}

// Every user of the owner runs on the one loop, so each step below has run once the loop has
// gone through what was queued before it.
TEST(DurableRefreshOwner, ARefreshThatComesDuringADrainStartsAfterIt) {
  dovek_async::Runtime rt(1, 2);
  DurableRefreshOwner owner(rt.blocking_executor());
  Gate gate;
  std::atomic<int> order{0}, first_ended{0}, second_started{0}, cancelled_started{0};
  Work first = [&]() -> dovek_async::Async<Outcome> {
    co_await gate.passed();
    first_ended = ++order;
    co_return std::unexpected(AuthError::refresh_failed(/*permanent=*/true, "HTTP 400: invalid_grant"));
  };
  auto abandoned = dovek_async::spawn(rt.executor(), owner.run_durable(std::move(first)));
  // Seeing 1 proves that the work was already registered, so the abort below hits a caller that is
  // waiting and not one that never began.
  EXPECT_EQ(on_loop(rt, [&] { return owner.running(); }), 1u);
  abandoned.abort();
  EXPECT_ANY_THROW(abandoned.wait());

  auto drain = dovek_async::spawn(rt.executor(), owner.drain());
  Work second = [&]() -> dovek_async::Async<Outcome> {
    second_started = ++order;
    co_return token_named("second");
  };
  auto waiting = dovek_async::spawn(rt.executor(), owner.run_durable(std::move(second)));
  Work never = [&]() -> dovek_async::Async<Outcome> {
    ++cancelled_started;
    co_return token_named("never");
  };
  auto gone = dovek_async::spawn(rt.executor(), owner.run_durable(std::move(never)));
  EXPECT_EQ(on_loop(rt, [&] { return owner.running(); }), 1u) << "the drain holds the owner while it joins";
  gone.abort();
  EXPECT_ANY_THROW(gone.wait());

  // Opened only after the third caller is gone, so its cancellation surely happened while the
  // first refresh still held up the drain.
  gate.open();
  auto drained = drain.wait();
  // The first refresh lost its caller to the abort, so its error comes out of the drain instead.
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().to_string(), "refresh failed: HTTP 400: invalid_grant");
  auto answered = waiting.wait();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->access_token, "second");
  EXPECT_LT(first_ended.load(), second_started.load()) << "the second starts only once the drain has joined the first";
  EXPECT_EQ(cancelled_started.load(), 0) << "a caller cancelled while it waited for the owner spawned nothing";
  // The second drain succeeds: the earlier error was handed over once, and the second refresh's
  // outcome went to its own caller.
  EXPECT_TRUE(dovek_async::spawn(rt.executor(), owner.drain()).wait());
  EXPECT_EQ(on_loop(rt, [&] { return owner.running(); }), 0u);
}

// A caller waits on its loop while its refresh completes on a pool thread and others come and go
// through the owner meanwhile, as a chat's first refresh does while a sign-in asks for another.
TEST(DurableRefreshOwner, CallersWaitingWhileOtherRefreshesComeAndGoAreAllAnswered) {
  dovek_async::Runtime rt(1, 3);
  DurableRefreshOwner owner(rt.blocking_executor());
  for (int round = 0; round < 50; ++round) {
    std::vector<dovek_async::TaskHandle<Outcome>> callers;
    for (int i = 0; i < 3; ++i) {
      // The index is captured by value, so each work keeps its own number and a mixed-up answer
      // shows as a wrong token name.
      Work work = [i]() -> dovek_async::Async<Outcome> { co_return token_named("t" + std::to_string(i)); };
      callers.push_back(dovek_async::spawn(rt.executor(), owner.run_durable(std::move(work))));
    }
    for (int i = 0; i < 3; ++i) {
      auto got = callers[i].wait();
      ASSERT_TRUE(got) << "round " << round;
      EXPECT_EQ(got->access_token, "t" + std::to_string(i));
    }
    ASSERT_TRUE(dovek_async::spawn(rt.executor(), owner.drain()).wait()) << "round " << round;
  }
  EXPECT_EQ(on_loop(rt, [&] { return owner.running(); }), 0u);
}

}  // namespace
}  // namespace dovek_auth::refresh::durable
