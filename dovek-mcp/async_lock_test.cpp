#include "dovek-mcp/async_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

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

// Tasks that wait for their turn, each holding the lock across a trip through the loop: every one
// gets it once, in the order the tickets were drawn, past a ticket that went before its turn.
struct Visits {
  std::mutex mu;
  std::vector<int> order;
  int inside = 0, most_inside = 0;
};

// Takes its turn, then holds the lock across a trip through the loop.
dovek_async::Async<void> visit(std::shared_ptr<AsyncLock::Ticket> ticket, Visits* v, int i) {
  auto op = ticket->acquire();
  co_await std::move(op);
  {
    std::lock_guard g(v->mu);
    v->order.push_back(i);
    v->most_inside = std::max(v->most_inside, ++v->inside);
  }
  auto pause = dovek_async::sleep_for(std::chrono::steady_clock::duration::zero());
  co_await std::move(pause);
  {
    std::lock_guard g(v->mu);
    --v->inside;
  }
  ticket->release();
}

// Tasks waiting for their turn each get the lock once, in the order the tickets were drawn, past
// a ticket that went before its turn.
TEST(AsyncLock, WaitingTasksAreLetInOneByOneInTicketOrder) {
  dovek_async::Runtime runtime{1, 1};
  auto lock = AsyncLock::create();
  auto first = lock->enter();
  auto gone = std::make_optional(lock->enter());
  Visits v;
  std::vector<dovek_async::TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(
        dovek_async::spawn(runtime.executor(), visit(std::make_shared<AsyncLock::Ticket>(lock->enter()), &v, i)));
  gone.reset();
  first.release();
  for (auto& t : tasks) t.wait();
  EXPECT_EQ(v.order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(v.most_inside, 1);
  EXPECT_TRUE(lock->try_lock()) << "every turn passed on";
}

}  // namespace
}  // namespace dovek_mcp
