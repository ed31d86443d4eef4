#include "async/waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

using namespace std::chrono_literals;

void spin_until(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::yield();
}

// Sets `dropped` when the last copy of the callback holding it goes.
struct DropMark {
  std::atomic<bool>* dropped;
  ~DropMark() { dropped->store(true); }
};

// A subscription dropped while a notifier runs its callback returns only once the callback has
// finished and let go of its captures; the callback's pause gives an early return time to show.
TEST(WaitersTest, DroppingASubscriptionWaitsForItsRunningCallback) {
  auto waiters = std::make_shared<Waiters>();
  std::atomic<bool> entered{false}, resetting{false}, dropped{false};
  auto sub =
      std::make_unique<Subscription>(waiters->subscribe([&, mark = std::make_shared<DropMark>(DropMark{&dropped})] {
        entered = true;
        spin_until(resetting);
        std::this_thread::sleep_for(50ms);
      }));
  std::thread notifier([&] { waiters->notify_all(); });
  spin_until(entered);
  resetting = true;
  sub.reset();
  EXPECT_TRUE(dropped.load());
  notifier.join();
}

// The thread running a callback may drop that callback's own subscription without waiting on itself.
TEST(WaitersTest, ACallbackMayDropItsOwnSubscription) {
  auto waiters = std::make_shared<Waiters>();
  auto sub = std::make_shared<Subscription>();
  int calls = 0;
  *sub = waiters->subscribe([&calls, sub] {
    ++calls;
    sub->reset();
  });
  waiters->notify_all();
  waiters->notify_all();
  EXPECT_EQ(calls, 1);
}

// A wait that ends may take its runtime down at once, while the thread that woke it is still
// busy with later callbacks of the same notification.
TEST(WaitersTest, TheRuntimeMayGoAsSoonAsAWaitEnds) {
  for (int round = 0; round < 20; ++round) {
    auto waiters = std::make_shared<Waiters>();
    std::atomic<bool> checked{false}, ready{false};
    std::thread notifier;
    {
      Runtime rt(1, 1);
      notifier = std::thread([&] {
        spin_until(checked);
        // Subscribed after the waiter, so it runs after the waiter's wake-up.
        auto slow = waiters->subscribe([] { std::this_thread::sleep_for(20ms); });
        ready = true;
        waiters->notify_all();
      });
      auto body = [&]() -> Async<void> {
        auto op = wait_until(waiters, [&] {
          checked = true;
          return ready.load();
        });
        co_await std::move(op);
      };
      spawn(rt.executor(), body()).wait();
    }
    notifier.join();
  }
}

// A flag set once, notified: the other cause of a wait beside a queue.
struct Stop {
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
  std::shared_ptr<std::atomic<bool>> set = std::make_shared<std::atomic<bool>>(false);
  void request() {
    set->store(true);
    waiters->notify_all();
  }
  Readiness readiness() const {
    return Readiness{waiters, [set = set] { return set->load(); }};
  }
};

// What ends a wait on a stop and a queue, listed in that order, and that the queue keeps its item
// whichever cause ends it.
TEST(FirstReadyTest, TheFirstReadySourceEndsTheWaitAndNothingIsTaken) {
  struct Row {
    const char* name;
    bool item;
    bool stop;
    bool finished;
    bool past_deadline;
    size_t expected;
  };
  const Row rows[] = {
      {"an item waits", true, false, false, false, 1},
      {"the stop is set", false, true, false, false, 0},
      {"both: the one listed first", true, true, false, false, 0},
      {"the deadline has passed", false, false, false, true, 2},
      {"an item beats a deadline that has passed", true, false, false, true, 1},
      {"a finished queue's end", false, false, true, false, 1},
  };
  Runtime rt(1, 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Queue<int> queue(4);
    Stop stop;
    if (row.item) {
      int one = 1;
      ASSERT_EQ(queue.try_send(one), TrySend::Sent);
    }
    if (row.stop) stop.request();
    if (row.finished) queue.finish();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (row.past_deadline) deadline = std::chrono::steady_clock::now() - 1ms;
    auto body = [&]() -> Async<size_t> {
      auto op = first_ready({stop.readiness(), queue.readiness()}, deadline);
      co_return co_await std::move(op);
    };
    EXPECT_EQ(spawn(rt.executor(), body()).wait(), row.expected);
    int got = 0;
    EXPECT_EQ(queue.try_receive(got), row.item);
  }
}

// An item sent as the stop is set, from another thread, while the wait waits: whichever ends the
// wait, the item is the caller's, taken after it or still in the queue.
TEST(FirstReadyTest, AnItemArrivingAsTheOtherCauseWinsStaysInTheQueue) {
  Runtime rt(1, 1);
  int taken = 0;
  const int rounds = 200;
  for (int round = 0; round < rounds; ++round) {
    Queue<int> queue(4);
    Stop stop;
    std::atomic<bool> waiting{false};
    std::thread other([&] {
      spin_until(waiting);
      int item = round;
      (void)queue.try_send(item);
      stop.request();
    });
    auto body = [&]() -> Async<size_t> {
      waiting = true;
      auto op = first_ready({stop.readiness(), queue.readiness()});
      co_return co_await std::move(op);
    };
    const size_t which = spawn(rt.executor(), body()).wait();
    other.join();
    EXPECT_LE(which, 1u);
    int got = -1;
    if (queue.try_receive(got)) {
      EXPECT_EQ(got, round);
      ++taken;
    }
  }
  EXPECT_EQ(taken, rounds);
}

// The readiness wait as the loser of a race beside another kind of wait: the item it saw stays.
TEST(FirstReadyTest, AReadinessWaitThatLosesARaceTakesNothing) {
  Runtime rt(1, 1);
  Queue<int> queue(4);
  int one = 1;
  ASSERT_EQ(queue.try_send(one), TrySend::Sent);
  auto at_once = []() -> Async<void> { co_return; };
  auto body = [&]() -> Async<size_t> {
    auto race = first_of(at_once(), until_ready(queue.readiness()));
    co_return co_await std::move(race);
  };
  EXPECT_EQ(spawn(rt.executor(), body()).wait(), 0u);
  int got = 0;
  EXPECT_TRUE(queue.try_receive(got));
}

}  // namespace
}  // namespace dovek_async
