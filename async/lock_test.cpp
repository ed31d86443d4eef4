#include "async/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
