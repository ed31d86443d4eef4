#include "dovek-mcp/async_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace dovek_mcp {
namespace {

TEST(AsyncLock, TurnsPassInArrivalOrderOverTicketsThatWentEarly) {
  auto lock = AsyncLock::create();
  auto first = lock->enter();
  auto second = lock->enter();
  auto third = lock->enter();
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(second.held());
  EXPECT_FALSE(lock->try_lock()) << "held";
  second.release();  // gone before its turn came
  EXPECT_FALSE(third.held());
  first.release();
  EXPECT_TRUE(third.held());
  EXPECT_FALSE(lock->try_lock()) << "held by the third";
  third.release();
  auto tried = lock->try_lock();
  ASSERT_TRUE(tried);
  EXPECT_TRUE(tried->held());
  auto next = lock->enter();
  EXPECT_FALSE(next.held());
  tried->release();
  EXPECT_TRUE(next.held());
}

TEST(AsyncLock, ATryFailsWhileAnyoneWaits) {
  auto lock = AsyncLock::create();
  {
    auto holder = lock->enter();
    auto waiter = lock->enter();
    holder.release();
    EXPECT_TRUE(waiter.held());
    EXPECT_FALSE(lock->try_lock());
  }
  EXPECT_TRUE(lock->try_lock());
}

TEST(AsyncLock, TicketsDrawnOnManyThreadsEachGetTheTurnOnce) {
  auto lock = AsyncLock::create();
  constexpr int kThreads = 4, kEach = 500;
  int inside = 0, most_inside = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto ticket = lock->enter();
          while (!ticket.held()) std::this_thread::yield();
          most_inside = std::max(most_inside, ++inside);
          --inside;
        }
      });
  }
  EXPECT_EQ(most_inside, 1);
  EXPECT_TRUE(lock->try_lock()) << "every turn passed on";
}

}  // namespace
}  // namespace dovek_mcp
