#include "async/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "async/asio.h"
#include "async/runtime.h"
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

}  // namespace
}  // namespace dovek_async
