#include "async/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "async/asio.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/shielded.h"
#include "async/thread.h"
#include "async/waiters.h"

namespace dovek_async {
namespace {

// Counts live objects: a second destruction of one object drives the count below zero.
struct Counted {
  static inline std::atomic<int> live{0};
  std::string payload = std::string(64, 'x');
  Counted() { ++live; }
  Counted(const Counted& o) : payload(o.payload) { ++live; }
  Counted(Counted&& o) noexcept : payload(std::move(o.payload)) { ++live; }
  ~Counted() { --live; }
};

template <class T>
T run(Runtime& rt, Async<T> task) {
  auto handle = spawn(rt.executor(), std::move(task));
  return handle.wait();
}

TEST(RunBlockingTest, CapturesAreDestroyedOnce) {
  {
    Runtime rt(2, 2);
    auto body = [&rt]() -> Async<std::string> {
      std::string total;
      for (int i = 0; i < 50; ++i) {
        Counted c;
        auto shared = std::make_shared<std::optional<std::string>>("v" + std::to_string(i));
        auto op = run_blocking(rt.blocking_executor(), [c, shared] { return c.payload.substr(0, 1) + **shared; });
        total += co_await std::move(op);
      }
      co_return total;
    };
    std::string total = run(rt, body());
    EXPECT_TRUE(total.starts_with("xv0xv1"));
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(WaitUntilTest, ManyNotifiersWakeEveryWaiterOnce) {
  Runtime rt(2, 2);
  auto waiters = std::make_shared<Waiters>();
  std::atomic<int> value{0};
  std::thread producer([&] {
    for (int i = 1; i <= 2000; ++i) {
      value = i;
      waiters->notify_all();
    }
  });
  auto body = [&]() -> Async<int> {
    for (int target = 100; target <= 2000; target += 100) {
      auto op = wait_until(waiters, [&, target] { return value.load() >= target; });
      co_await std::move(op);
    }
    co_return value.load();
  };
  EXPECT_GE(run(rt, body()), 2000 - 0);
  producer.join();
}

// A task's value and its exception reach both the blocking and the awaiting join, more than once.
TEST(TaskHandleTest, ValueAndExceptionReachEveryJoin) {
  Runtime rt(2, 2);
  auto value = spawn(rt.executor(), []() -> Async<std::string> { co_return "7"; }());
  EXPECT_EQ(value.wait(), "7");
  EXPECT_EQ(value.wait(), "7");
  EXPECT_TRUE(value.is_finished());
  auto failing = spawn(rt.executor(), []() -> Async<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  EXPECT_THROW(failing.wait(), std::runtime_error);
  auto joined = [&]() -> Async<std::string> {
    std::string seen;
    auto op = value.join();
    seen += co_await std::move(op);
    try {
      auto f = failing.join();
      co_await std::move(f);
    } catch (const std::runtime_error& e) {
      seen += e.what();
    }
    co_return seen;
  };
  EXPECT_EQ(run(rt, joined()), "7boom");
}

// A race ends with the first operation to end, also when it threw: its exception is the race's,
// and the operations still waiting are cancelled, not waited for to their own end.
TEST(FirstOfTest, AFailureEndsTheRaceAndCancelsTheRest) {
  Runtime rt(1, 1);
  auto boom = []() -> Async<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto forever = []() -> Async<void> { co_await sleep_for(std::chrono::hours(1)); };
  auto quick = []() -> Async<void> { co_return; };
  EXPECT_THROW(spawn(rt.executor(), first_of(boom(), forever())).wait(), std::runtime_error);
  EXPECT_THROW(spawn(rt.executor(), first_of(forever(), boom())).wait(), std::runtime_error);
  EXPECT_THROW(spawn(rt.executor(), first_of(forever(), forever(), boom())).wait(), std::runtime_error);
  EXPECT_EQ(spawn(rt.executor(), first_of(forever(), quick())).wait(), 1u);
  EXPECT_EQ(spawn(rt.executor(), first_of(forever(), forever(), quick())).wait(), 2u);
}

// Aborting wakes a waiting task at once; it ends with operation_aborted, and its awaiting join
// sees the same.
TEST(TaskHandleTest, AbortEndsAWaitingTaskForEveryJoin) {
  Runtime rt(2, 2);
  auto sleeper = spawn(rt.executor(), []() -> Async<void> { co_await sleep_for(std::chrono::hours(1)); }());
  // Named: the coroutine reads its captures after the first suspension.
  auto join_body = [&]() -> Async<bool> {
    try {
      auto op = sleeper.join();
      co_await std::move(op);
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::operation_aborted;
    }
    co_return false;
  };
  auto joiner = spawn(rt.executor(), join_body());
  EXPECT_FALSE(sleeper.is_finished());
  sleeper.abort();
  try {
    sleeper.wait();
    ADD_FAILURE() << "the aborted task ended normally";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(joiner.wait());
}

// An abort that comes before the task's first step on its loop still lets that step run, and
// ends the task at its first wait. (Reaching the coroutine before that step ended the process.)
TEST(TaskHandleTest, AnAbortBeforeTheFirstStepEndsTheTaskAtItsFirstWait) {
  Runtime rt(1, 1);
  std::promise<void> release;
  asio::post(rt.executor(), [gate = release.get_future().share()] { gate.wait(); });
  std::atomic<bool> began{false}, woke{false};
  auto body = [](std::atomic<bool>& began, std::atomic<bool>& woke) -> Async<void> {
    began = true;
    co_await sleep_for(std::chrono::hours(1));
    woke = true;
  };
  auto task = spawn(rt.executor(), body(began, woke));
  task.abort();
  release.set_value();
  try {
    task.wait();
    ADD_FAILURE() << "the aborted task ended normally";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(began);
  EXPECT_FALSE(woke);
}

// Blocking work runs off the io_context, its exception reaches the caller, and work without a
// result (or with a move-only one) passes through.
TEST(RunBlockingTest, RunsOnThePoolAndPassesResultsAndExceptions) {
  Runtime rt(1, 1);
  auto body = [&rt]() -> Async<std::string> {
    auto caller = std::this_thread::get_id();
    auto where = run_blocking(rt.blocking_executor(), [caller] { return std::this_thread::get_id() != caller; });
    bool elsewhere = co_await std::move(where);
    int count = 0;
    auto nothing = run_blocking(rt.blocking_executor(), [&count] { ++count; });
    co_await std::move(nothing);
    auto owned =
        run_blocking(rt.blocking_executor(), [p = std::make_unique<int>(3)]() mutable { return std::move(p); });
    auto three = co_await std::move(owned);
    std::string thrown;
    try {
      auto failing = run_blocking(rt.blocking_executor(), []() -> int { throw std::runtime_error("pool"); });
      co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    co_return std::to_string(elsewhere) + std::to_string(count) + std::to_string(*three) + thrown;
  };
  EXPECT_EQ(run(rt, body()), "113pool");
}

// A job's caller resumes as soon as the job has returned, not after the jobs queued behind it: on
// a pool of one thread, a job queued while the first runs waits for the first job's caller to go on.
TEST(RunBlockingTest, TheCallerResumesBeforeTheJobsQueuedAfterItsOwn) {
  Runtime rt(1, 1);
  std::promise<void> resumed;
  std::shared_future<void> went_on = resumed.get_future().share();
  std::promise<bool> second;
  auto saw = second.get_future();
  auto first = [&]() -> Async<void> {
    auto op = run_blocking(rt.blocking_executor(), [&] {
      post(rt.blocking_executor(), [went_on, &second] {
        second.set_value(went_on.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
      });
    });
    co_await std::move(op);
    resumed.set_value();
  };
  auto handle = spawn(rt.executor(), first());
  EXPECT_TRUE(saw.get());
  handle.wait();
}

// A task handed no pool finds its runtime's; on a thread's own event loop, which has none, the work
// runs in place.
TEST(RunOffLoopTest, RunsOnTheCallersPoolOrInPlace) {
  Runtime rt(1, 1);
  auto where = []() -> Async<bool> {
    auto caller = std::this_thread::get_id();
    auto off = run_off_loop([caller] { return std::this_thread::get_id() != caller; });
    co_return co_await std::move(off);
  };
  EXPECT_TRUE(run(rt, where()));
  std::optional<bool> elsewhere;
  run_here(into(where(), elsewhere));
  EXPECT_EQ(elsewhere, false);
}

// The task blocks its own thread, never the runtime's (one thread here, which the task's blocking
// wait needs), awaits a task of the runtime and resumes on its own thread; results and exceptions
// reach the caller.
TEST(OwnThreadTest, BlocksOnlyItsThreadAndAwaitsTheRuntime) {
  Runtime rt(1, 1);
  auto body = [&rt]() -> Async<std::string> {
    auto here = std::this_thread::get_id();
    std::promise<int> from_runtime;
    auto future = from_runtime.get_future();
    post(rt.executor(), [&from_runtime] { from_runtime.set_value(4); });
    int blocked_for = future.get();
    auto two = spawn(rt.executor(), []() -> Async<int> { co_return 2; }());
    auto joined = two.join();
    int awaited = co_await std::move(joined);
    co_return std::to_string(blocked_for) + std::to_string(awaited) +
        (std::this_thread::get_id() == here ? "same" : "");
  };
  auto outer = [&]() -> Async<std::string> {
    auto caller = std::this_thread::get_id();
    auto op = run_on_own_thread(body(), {});
    std::string got = co_await std::move(op);
    std::string thrown;
    try {
      auto failing = run_on_own_thread(
          []() -> Async<int> {
            throw std::runtime_error("own");
            co_return 0;
          }(),
          {});
      co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    co_return got + thrown + (std::this_thread::get_id() == caller ? "" : "?");
  };
  EXPECT_EQ(run(rt, outer()), "42sameown");
}

// An aborted caller stops the task through `on_abort` and returns only once the task is over,
// without holding the runtime's one thread, which the task needs to end.
TEST(OwnThreadTest, AbortStopsTheTaskAndAwaitsItsEnd) {
  Runtime rt(1, 1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::promise<void>>();
  auto until_stopped = [](std::shared_ptr<std::atomic<bool>> stop) -> Async<void> {
    while (!stop->load()) co_await sleep_for(std::chrono::milliseconds(1));
  };
  auto body = [&rt, until_stopped](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> ended,
                                   std::shared_ptr<std::promise<void>> entered) -> Async<int> {
    auto on_runtime = spawn(rt.executor(), until_stopped(stop));
    entered->set_value();
    auto joined = on_runtime.join();
    co_await std::move(joined);
    ended->store(true);
    co_return 1;
  };
  auto task = spawn(rt.executor(), run_on_own_thread(body(stop, ended, entered), [stop] { stop->store(true); }));
  entered->get_future().wait();
  task.abort();
  try {
    task.wait();
    ADD_FAILURE() << "the aborted caller ended normally";
  } catch (const boost::system::system_error&) {
    // The wait's own cancellation, whichever code it carries.
  }
  EXPECT_TRUE(ended->load());
}

// An aborted caller of a shielded task stops it through `on_abort` only: the task's own waits are
// not cancelled, it settles on the caller's loop, and the abort goes on once it is over.
TEST(ShieldedTest, AbortStopsTheTaskThroughItsHookAndAwaitsItsEnd) {
  Runtime rt(1, 1);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto settled = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::promise<void>>();
  auto body = [](std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> settled,
                 std::shared_ptr<std::promise<void>> entered) -> Async<int> {
    entered->set_value();
    while (!stop->load()) co_await sleep_for(std::chrono::milliseconds(1));
    // A wait after the stop: still not cancelled.
    co_await sleep_for(std::chrono::milliseconds(1));
    settled->store(true);
    co_return 1;
  };
  auto task = spawn(rt.executor(), run_shielded(body(stop, settled, entered), [stop] { stop->store(true); }));
  entered->get_future().wait();
  task.abort();
  try {
    task.wait();
    ADD_FAILURE() << "the aborted caller ended normally";
  } catch (const boost::system::system_error&) {
    // The caller's own cancellation.
  }
  EXPECT_TRUE(settled->load());
}

// A thread of the runtime, blocked on a descriptor that never becomes ready, ends when the
// runtime does: its end asks it to stop and joins it.
TEST(OwnedThreadTest, RuntimeEndStopsAndJoinsABlockedThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    Runtime rt(1, 1);
    rt.spawn_thread("test-blocked", [fd = fds[0], ended](std::stop_token stop) {
      StopEvent event(stop);
      EXPECT_EQ(event.wait(fd, /*writable=*/false), StopEvent::Wait::Stopped);
      ended->store(true);
    });
  }
  EXPECT_TRUE(ended->load());
  ::close(fds[0]);
  ::close(fds[1]);
}

// A plain thread and a task share a queue: the thread's blocking receive takes what the task
// sends, and the task awaits the thread's end.
TEST(OwnedThreadTest, ThreadAndTaskShareAQueue) {
  Runtime rt(1, 1);
  auto queue = std::make_shared<Queue<int>>(rt.executor(), 1);
  auto seen = std::make_shared<std::string>();
  auto thread = rt.spawn_thread("test-reader", [queue, seen](std::stop_token stop) {
    while (auto item = queue->receive_blocking(stop)) *seen += std::to_string(*item);
  });
  auto body = [](std::shared_ptr<Queue<int>> queue, OwnedThread thread) -> Async<void> {
    for (int i = 1; i <= 3; ++i) {
      auto op = queue->send(i);
      EXPECT_TRUE(co_await std::move(op));
    }
    queue->finish();
    auto op = thread.ended();
    co_await std::move(op);
  };
  spawn(rt.executor(), body(queue, thread)).wait();
  EXPECT_EQ(*seen, "123");
}

// A queue made on a runtime and still alive at its end is a leak, which builds with assertions
// refuse there.
TEST(OwnedThreadDeathTest, RuntimeEndWithALiveQueueAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "counted in builds with assertions only";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto rt = std::make_unique<Runtime>(1, 1);
        Queue<int> queue(rt->executor(), 1);
        rt.reset();
      },
      "queues still alive");
}

// A deadline ends the wait on a descriptor that stays unready.
TEST(OwnedThreadTest, StopEventWaitEndsAtItsDeadline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::stop_source never;
  StopEvent event(never.get_token());
  EXPECT_EQ(event.wait(fds[0], /*writable=*/false, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            StopEvent::Wait::TimedOut);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_EQ(event.wait(fds[0], /*writable=*/false), StopEvent::Wait::Ready);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace dovek_async
