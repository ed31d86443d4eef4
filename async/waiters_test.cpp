#include "async/waiters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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

}  // namespace
}  // namespace dovek_async
