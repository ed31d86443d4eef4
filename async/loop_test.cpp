#include "async/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/asio.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

template <class T>
T run_on(const Executor& ex, Async<T> task) {
  return spawn(ex, std::move(task)).wait();
}

std::thread::id thread_of(const Loop& loop) {
  std::promise<std::thread::id> id;
  post(loop, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// Each loop is run by one thread of its own, never by the caller's, and the runtime's executors
// and loops come from its loops in turn; the blocking pool is no loop.
TEST(LoopTest, EachLoopIsOneThreadOfItsOwn) {
  Runtime rt(3, 1);
  ASSERT_EQ(rt.loop_count(), 3u);
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < 3; ++i) {
    const Loop loop = rt.loop(i);
    const auto id = thread_of(loop);
    EXPECT_NE(id, std::this_thread::get_id());
    for (int k = 0; k < 20; ++k) EXPECT_EQ(thread_of(loop), id) << "loop " << i;
    threads.insert(id);
  }
  EXPECT_EQ(threads.size(), 3u);
  std::set<std::thread::id> spread;
  for (int k = 0; k < 3; ++k) {
    auto loop = loop_of(rt.executor());
    ASSERT_TRUE(loop);
    spread.insert(thread_of(*loop));
  }
  EXPECT_EQ(spread, threads);
  EXPECT_FALSE(loop_of(rt.blocking_executor()));
  EXPECT_FALSE(current_loop());
  EXPECT_FALSE(rt.loop(0).running_here());
}

// A task spawned on a loop, and whatever it spawns on its own executor, stays on that loop's
// thread across its suspensions, and knows it.
TEST(LoopTest, ATaskAndItsChildrenStayOnTheirLoop) {
  Runtime rt(2, 1);
  const Loop loop = rt.loop(1);
  const auto expected = thread_of(loop);
  // Named: a coroutine reads its captures after its first suspension.
  auto child_body = [&]() -> Async<bool> {
    co_await sleep_for(std::chrono::milliseconds(1));
    co_return std::this_thread::get_id() == expected;
  };
  auto body = [&]() -> Async<int> {
    int wrong = 0;
    for (int i = 0; i < 10; ++i) {
      co_await sleep_for(std::chrono::milliseconds(1));
      if (std::this_thread::get_id() != expected || !loop.running_here() || current_loop() != loop) ++wrong;
      auto child = spawn(co_await current_executor(), child_body());
      auto op = child.join();
      if (!co_await std::move(op)) ++wrong;
    }
    co_return wrong;
  };
  EXPECT_EQ(run_on(loop.executor(), body()), 0);
}

// Work that must outlast its caller finds a loop of the caller's runtime: the loop itself for a
// loop's executor, the loops in turn for the blocking pool's, and none for an event loop that is
// no runtime's (a thread's own, which ends with its task).
TEST(LoopTest, RuntimeLoopOfEachExecutor) {
  Runtime rt(2, 1);
  EXPECT_EQ(runtime_loop(rt.loop(1).executor()), rt.loop(1));
  std::set<std::thread::id> from_pool;
  for (int k = 0; k < 2; ++k) {
    auto loop = runtime_loop(rt.blocking_executor());
    ASSERT_TRUE(loop);
    from_pool.insert(thread_of(*loop));
  }
  EXPECT_EQ(from_pool, (std::set<std::thread::id>{thread_of(rt.loop(0)), thread_of(rt.loop(1))}));
  asio::io_context own(1);
  EXPECT_FALSE(runtime_loop(own.get_executor()));
}

// A task spawned on the blocking pool is no loop's, yet its branches still run one at a time:
// what they share needs no lock there either (ThreadSanitizer sees no race).
TEST(LoopTest, ATaskOnTheBlockingPoolRunsOneThingAtATime) {
  Runtime rt(1, 4);
  long count = 0;  // the task's
  auto branch = [&]() -> Async<void> {
    for (int i = 0; i < 200; ++i) {
      const long before = count;
      std::this_thread::yield();
      count = before + 1;
      co_await sleep_for(std::chrono::seconds(0));
    }
  };
  auto body = [&]() -> Async<long> {
    auto both = all_of(branch(), branch());
    co_await std::move(both);
    co_return count;
  };
  EXPECT_EQ(run_on(rt.blocking_executor(), body()), 400);
}

// `post` from many threads: every function runs on the loop, each poster's in its order.
TEST(LoopTest, PostsRunOnTheLoopInEachPostersOrder) {
  Runtime rt(2, 1);
  const Loop loop = rt.loop(0);
  const auto id = thread_of(loop);
  constexpr int kPosters = 4, kEach = 500;
  std::vector<int> last(kPosters, -1);  // touched on the loop only
  std::atomic<int> misordered{0}, elsewhere{0};
  std::promise<void> done;
  std::atomic<int> left{kPosters * kEach};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        post(loop, [&, p, i] {
          if (std::this_thread::get_id() != id) ++elsewhere;
          if (last[p] != i - 1) ++misordered;
          last[p] = i;
          if (--left == 0) done.set_value();
        });
    });
  for (auto& t : posters) t.join();
  done.get_future().get();
  EXPECT_EQ(misordered.load(), 0);
  EXPECT_EQ(elsewhere.load(), 0);
}

// `call` runs its function on the loop and hands back what it gives, awaited or not, and what
// it throws; the caller resumes on its own loop.
TEST(LoopTest, CallRunsOnTheLoopAndReturnsValuesAndExceptions) {
  Runtime rt(2, 1);
  const Loop target = rt.loop(0), caller = rt.loop(1);
  const auto target_id = thread_of(target), caller_id = thread_of(caller);
  auto body = [&]() -> Async<std::string> {
    std::string seen;
    auto check = [&](const char* what) {
      if (std::this_thread::get_id() != caller_id) seen += std::string("[not back on the caller for ") + what + "]";
    };
    auto plain = call(target, [&] { return std::this_thread::get_id() == target_id ? std::string("plain") : "off"; });
    seen += co_await std::move(plain);
    check("plain");
    bool ran = false;
    auto nothing = call(target, [&] { ran = std::this_thread::get_id() == target_id; });
    co_await std::move(nothing);
    seen += ran ? " void" : " off";
    check("void");
    auto awaited = call(target, [&]() -> Async<int> {
      co_await sleep_for(std::chrono::milliseconds(1));
      co_return std::this_thread::get_id() == target_id ? 7 : -1;
    });
    seen += " " + std::to_string(co_await std::move(awaited));
    check("awaited");
    auto move_only = call(target, [] { return std::make_unique<int>(3); });
    seen += " " + std::to_string(*co_await std::move(move_only));
    for (bool is_async : {false, true}) {
      try {
        if (is_async) {
          auto op = call(target, []() -> Async<void> {
            co_await sleep_for(std::chrono::milliseconds(1));
            throw std::runtime_error("async boom");
          });
          co_await std::move(op);
        } else {
          auto op = call(target, []() -> int { throw std::runtime_error("boom"); });
          (void)co_await std::move(op);
        }
      } catch (const std::runtime_error& e) {
        seen += std::string(" ") + e.what();
      }
      check("a throw");
    }
    // On its own loop a call runs at once, in place.
    bool inline_ran = false;
    auto own = call(caller, [&] { inline_ran = std::this_thread::get_id() == caller_id; });
    co_await std::move(own);
    seen += inline_ran ? " inline" : " off";
    co_return seen;
  };
  EXPECT_EQ(run_on(caller.executor(), body()), "plain void 7 3 boom async boom inline");
}

// State touched only through calls to its loop needs no lock: many callers on other loops and
// plain threads count without losing an increment (ThreadSanitizer sees no race).
TEST(LoopTest, CallsSerialiseStateOnTheLoop) {
  Runtime rt(4, 1);
  const Loop owner = rt.loop(0);
  long count = 0;  // the owner's
  constexpr int kCallers = 6, kEach = 300;
  auto body = [&]() -> Async<void> {
    for (int i = 0; i < kEach; ++i) {
      auto op = call(owner, [&]() -> Async<void> {
        if (i % 7 == 0) co_await sleep_for(std::chrono::microseconds(10));
        const long before = count;
        std::this_thread::yield();
        count = before + 1;
      });
      co_await std::move(op);
    }
  };
  std::vector<TaskHandle<void>> callers;
  for (int c = 0; c < kCallers; ++c) callers.push_back(spawn(rt.loop(1 + c % 3).executor(), body()));
  for (auto& c : callers) c.wait();
  EXPECT_EQ(run_on(owner.executor(), call(owner, [&] { return count; })), long{kCallers} * kEach);
}

// A caller cancelled while its call waits cancels the call too, and goes on only once the call
// has ended, so that what it lent the call outlives it.
TEST(LoopTest, ACancelledCallerAwaitsTheCallsEnd) {
  Runtime rt(2, 1);
  const Loop target = rt.loop(0);
  auto lent = std::make_shared<std::atomic<int>>(0);
  std::promise<void> started;
  auto body = [&]() -> Async<int> {
    std::atomic<int>& state = *lent;
    auto op = call(target, [&]() -> Async<void> {
      state = 1;
      started.set_value();
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (...) {
        state = 2;
        throw;
      }
    });
    try {
      co_await std::move(op);
    } catch (const boost::system::system_error&) {
      co_return state.load();
    }
    co_return -1;
  };
  auto caller = spawn(rt.loop(1).executor(), body());
  started.get_future().get();
  caller.abort();
  EXPECT_EQ(caller.wait(), 2);
}

}  // namespace
}  // namespace dovek_async
