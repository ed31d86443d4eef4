#include "async/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

using namespace std::chrono_literals;

TEST(MutexTest, OneHolderAtATime) {
  Runtime rt(2, 1);
  Mutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.try_lock());
  std::atomic<bool> got{false};
  auto waiter = spawn(rt.executor(), [](Mutex mu, std::atomic<bool>& got) -> Async<void> {
    auto op = mu.lock();
    auto guard = co_await std::move(op);
    got = true;
  }(mu, got));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  held->release();
  waiter.wait();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(mu.try_lock());  // the waiter's guard has gone
}

TEST(MutexTest, ACancelledWaiterLeavesTheLockFree) {
  Runtime rt(2, 1);
  Mutex mu;
  auto held = mu.try_lock();
  auto waiter = spawn(rt.executor(), [](Mutex mu) -> Async<void> {
    auto op = mu.lock();
    auto guard = co_await std::move(op);
  }(mu));
  std::this_thread::sleep_for(10ms);
  waiter.abort();
  EXPECT_ANY_THROW(waiter.wait());
  held->release();
  EXPECT_TRUE(mu.try_lock());
}

// Every task spawned before it has reached its wait once this returns: the one loop runs them in turn.
void settle(Runtime& rt) {
  spawn(rt.executor(), []() -> Async<void> { co_return; }()).wait();
}

// Waiters take the lock oldest first, each holding it across a trip through the loop; one that
// gives up while it waits leaves its turn to the next.
TEST(MutexTest, WaitersTakeTheLockInTurnAndOneThatGivesUpLeavesItsTurn) {
  Runtime rt(1, 1);
  Mutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;  // changed on the one loop only
  auto waiter = [](Mutex m, std::vector<int>& order, int i) -> Async<void> {
    auto op = m.lock();
    auto guard = co_await std::move(op);
    order.push_back(i);
    auto pause = sleep_for(0ms);
    co_await std::move(pause);
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back(spawn(rt.executor(), waiter(mu, order, i)));
  settle(rt);
  tasks[1].abort();
  EXPECT_ANY_THROW(tasks[1].wait());
  held->release();
  for (int i : {0, 2, 3, 4}) tasks[i].wait();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 4}));
  EXPECT_TRUE(mu.try_lock());
}

// Waiters on different loops get the permit in the order they asked, a permit given back going
// straight to the oldest; one that gives up while it waits leaves no trace.
TEST(SemaphoreTest, WaitersOnManyLoopsPassInTheOrderTheyAsked) {
  Runtime rt(2, 1);
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem->try_acquire());
  std::mutex mu;
  std::vector<int> order;
  auto waiter = [](std::shared_ptr<Semaphore> s, std::mutex& mu, std::vector<int>& order, int i) -> Async<void> {
    auto op = s->acquire();
    auto permit = co_await std::move(op);
    {
      std::lock_guard lock(mu);
      order.push_back(i);
    }
    auto pause = sleep_for(1ms);
    co_await std::move(pause);
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.push_back(spawn(rt.executor(), waiter(sem, mu, order, i)));
    while (sem->waiting() != size_t(i) + 1) std::this_thread::sleep_for(1ms);
  }
  tasks[2].abort();
  EXPECT_ANY_THROW(tasks[2].wait());
  EXPECT_EQ(sem->waiting(), 5u);
  // Nobody jumps the line while some wait.
  EXPECT_FALSE(sem->try_acquire());
  held->release();
  for (int i : {0, 1, 3, 4, 5}) tasks[i].wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 5}));
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_TRUE(sem->try_acquire());
}

// Writers waiting behind a reader write one at a time in the order they came; readers that came
// after them read together once the last has written, and a writer that gives up leaves its turn.
TEST(RwLockTest, WaitingWritersGoInTurnAndThenTheReadersTogether) {
  Runtime rt(1, 1);
  RwLock lock;
  auto held = lock.try_read();
  ASSERT_TRUE(held);
  std::vector<std::string> order;  // changed on the one loop only
  auto writer = [](RwLock l, std::vector<std::string>& order, int i) -> Async<void> {
    auto op = l.write();
    auto guard = co_await std::move(op);
    order.push_back("w" + std::to_string(i));
    auto pause = sleep_for(0ms);
    co_await std::move(pause);
    order.push_back("/w" + std::to_string(i));
  };
  auto reader = [](RwLock l, std::vector<std::string>& order, int i) -> Async<void> {
    auto op = l.read();
    auto guard = co_await std::move(op);
    order.push_back("r" + std::to_string(i));
    auto pause = sleep_for(0ms);
    co_await std::move(pause);
    order.push_back("/r" + std::to_string(i));
  };
  std::vector<TaskHandle<void>> writers;
  for (int i = 0; i < 3; ++i) writers.push_back(spawn(rt.executor(), writer(lock, order, i)));
  auto r0 = spawn(rt.executor(), reader(lock, order, 0));
  auto r1 = spawn(rt.executor(), reader(lock, order, 1));
  settle(rt);
  writers[1].abort();
  EXPECT_ANY_THROW(writers[1].wait());
  held->release();
  writers[0].wait();
  writers[2].wait();
  r0.wait();
  r1.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"w0", "/w0", "w2", "/w2", "r0", "r1", "/r0", "/r1"}));
  EXPECT_TRUE(lock.try_write());
}

// Tasks on four loops that take the lock at once, some giving up on the way, each hold it alone,
// and every one that waits gets it in the end.
TEST(MutexTest, ManyTasksOnManyLoopsHoldItOneAtATime) {
  Runtime rt(4, 1);
  Mutex mu;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> held{0};
  auto task = [](Mutex m, std::atomic<int>& inside, std::atomic<int>& overlaps, std::atomic<int>& held) -> Async<void> {
    for (int round = 0; round < 5; ++round) {
      auto op = m.lock();
      auto guard = co_await std::move(op);
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      // Out before the guard goes, also when the task is aborted while it holds the lock.
      struct Out {
        std::atomic<int>& inside;
        ~Out() { inside.fetch_sub(1); }
      } out{inside};
      auto pause = sleep_for(0ms);
      co_await std::move(pause);
      held.fetch_add(1);
    }
  };
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 64; ++i) tasks.push_back(spawn(rt.executor(), task(mu, inside, overlaps, held)));
  for (int i = 0; i < 64; i += 8) tasks[i].abort();
  int finished = 0;
  for (int i = 0; i < 64; ++i) {
    try {
      tasks[i].wait();
      ++finished;
    } catch (...) {
      EXPECT_EQ(i % 8, 0);
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GE(finished, 56);
  EXPECT_GE(held.load(), finished * 5);
  EXPECT_TRUE(mu.try_lock());
}

TEST(RwLockTest, ReadersShareAndAWaitingWriterHoldsNewOnesBack) {
  Runtime rt(2, 1);
  RwLock lock;
  auto read = [](RwLock l) -> Async<std::shared_ptr<RwLock::ReadGuard>> {
    auto op = l.read();
    co_return std::make_shared<RwLock::ReadGuard>(co_await std::move(op));
  };
  auto r1 = spawn(rt.executor(), read(lock)).wait();
  auto r2 = spawn(rt.executor(), read(lock)).wait();  // shared
  EXPECT_TRUE(lock.try_read());
  std::atomic<bool> wrote{false};
  auto writer = spawn(rt.executor(), [](RwLock l, std::atomic<bool>& wrote) -> Async<void> {
    auto op = l.write();
    auto guard = co_await std::move(op);
    wrote = true;
    auto pause = sleep_for(20ms);
    co_await std::move(pause);
  }(lock, wrote));
  std::this_thread::sleep_for(20ms);
  auto late = spawn(rt.executor(), read(lock));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.is_finished());  // behind the waiting writer
  EXPECT_FALSE(lock.try_read());     // and so is one that would not wait
  EXPECT_FALSE(wrote.load());
  r1->release();
  r2->release();
  writer.wait();
  EXPECT_TRUE(wrote.load());
  late.wait();
}

TEST(RwLockTest, AWriterThatGivesUpLetsReadersIn) {
  Runtime rt(2, 1);
  RwLock lock;
  auto held = spawn(rt.executor(),
                    [](RwLock l) -> Async<std::shared_ptr<RwLock::ReadGuard>> {
                      auto op = l.read();
                      co_return std::make_shared<RwLock::ReadGuard>(co_await std::move(op));
                    }(lock))
                  .wait();
  auto writer = spawn(rt.executor(), [](RwLock l) -> Async<void> {
    auto op = l.write();
    auto guard = co_await std::move(op);
  }(lock));
  std::this_thread::sleep_for(20ms);
  auto late = spawn(rt.executor(), [](RwLock l) -> Async<void> {
    auto op = l.read();
    auto guard = co_await std::move(op);
  }(lock));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.is_finished());
  writer.abort();
  EXPECT_ANY_THROW(writer.wait());
  late.wait();  // the reader still held does not keep it out
  held->release();
}

TEST(RwLockTest, TryWriteOnlyWhenNobodyHoldsIt) {
  Runtime rt(2, 1);
  RwLock lock;
  auto reader = spawn(rt.executor(),
                      [](RwLock l) -> Async<std::shared_ptr<RwLock::ReadGuard>> {
                        auto op = l.read();
                        co_return std::make_shared<RwLock::ReadGuard>(co_await std::move(op));
                      }(lock))
                    .wait();
  EXPECT_FALSE(lock.try_write());
  reader->release();
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_write());
  held->release();
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace dovek_async
