#include "async/race.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/asio.h"
#include "async/channel.h"
#include "async/readiness.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"

namespace dovek_async {
namespace {

using namespace std::chrono_literals;

// A flag set once and notified, as a cancel token or a shutdown flag is.
struct Flag {
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
  std::shared_ptr<std::atomic<bool>> set = std::make_shared<std::atomic<bool>>(false);
  void raise() {
    set->store(true);
    waiters->notify_all();
  }
  Readiness readiness() const {
    return Readiness{waiters, [set = set] { return set->load(); }};
  }
};

// The error `task` ended with; none when it ended well.
template <class T>
boost::system::error_code ended_with(TaskHandle<T>& task) {
  try {
    (void)task.wait();
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  return {};
}

// What a cancelled timer ends with, and a cancelled wait for a notification.
const boost::system::error_code kTimerCancelled = asio::error::operation_aborted;
const boost::system::error_code kWaitCancelled = asio::experimental::error::channel_cancelled;

// Every quiet wait: ended by its cancellation it completes with the error its throwing form
// throws, and throws nothing; ended by what it waits for it completes with no error.
TEST(QuietWaitTest, CancellationIsItsResultAndItsCauseIsTheOther) {
  struct Row {
    const char* name;
    std::function<Quiet(Flag&)> make;
    std::function<void(Flag&)> cause;
    boost::system::error_code cancelled;
  };
  const Row rows[] = {
      {"a sleep until", [](Flag&) { return quiet_sleep_until(SteadyClock::now() + 1h); }, nullptr, kTimerCancelled},
      {"a sleep for", [](Flag&) { return quiet_sleep_for(1h); }, nullptr, kTimerCancelled},
      {"a readiness", [](Flag& f) { return quiet_until(f.readiness()); }, [](Flag& f) { f.raise(); }, kWaitCancelled},
      {"a readiness that never changes",
       [](Flag&) {
         return quiet_until(Readiness{nullptr, [] { return false; }});
       },
       nullptr, kWaitCancelled},
  };
  Runtime rt(1, 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Flag flag;
    auto task = spawn(rt.executor(), row.make(flag).wait);
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(task.is_finished());
    task.abort();
    EXPECT_EQ(task.wait(), row.cancelled);
    if (row.cause) {
      Flag other;
      auto waiting = spawn(rt.executor(), row.make(other).wait);
      row.cause(other);
      EXPECT_FALSE(waiting.wait());
    }
  }
  EXPECT_FALSE(spawn(rt.executor(), quiet_sleep_for(1ms).wait).wait());
  EXPECT_FALSE(spawn(rt.executor(), quiet_sleep_until(SteadyClock::now() - 1ms).wait).wait());
}

// The wake-up's quiet wait: a kept wake-up completes it at once, cancellation with its error.
TEST(QuietWaitTest, AWakeupsQuietWaitEndsByTheWakeupOrItsCancellation) {
  Runtime rt(1, 1);
  auto wake = std::make_shared<Wakeup>(rt.executor());
  wake->notify();
  EXPECT_FALSE(spawn(rt.executor(), wake->woken()).wait());
  auto waiting = spawn(rt.executor(), wake->woken());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  EXPECT_EQ(waiting.wait(), kWaitCancelled);
}

// The waits that throw end as they always did when their task is aborted: at once, whatever they
// waited for never having come, with a timer's error or a wait's. So does a race whose own
// cancellation ends a quiet wait first.
TEST(QuietWaitTest, TheThrowingWaitsStillEndAbortedWhenCancelled) {
  struct Row {
    const char* name;
    std::function<Async<void>(Flag&, Wakeup&)> make;
    std::vector<boost::system::error_code> ends;  // one of these
  };
  const Row rows[] = {
      {"wait_until",
       [](Flag& f, Wakeup&) { return wait_until(f.waiters, [set = f.set] { return set->load(); }); },
       {kWaitCancelled}},
      {"until_ready", [](Flag& f, Wakeup&) { return until_ready(f.readiness()); }, {kWaitCancelled}},
      {"a wake-up's wait", [](Flag&, Wakeup& w) { return w.wait(); }, {kWaitCancelled}},
      {"sleep_for", [](Flag&, Wakeup&) { return sleep_for(1h); }, {kTimerCancelled}},
      {"sleep_until", [](Flag&, Wakeup&) { return sleep_until(SteadyClock::now() + 1h); }, {kTimerCancelled}},
      {"a race of waits",
       [](Flag& f, Wakeup&) -> Async<void> {
         auto race = first_of(quiet_sleep_for(1h), quiet_until(f.readiness()));
         (void)co_await std::move(race);
       },
       {kTimerCancelled, kWaitCancelled}},
      {"a race of a wait and a quiet wait",
       [](Flag& f, Wakeup&) -> Async<void> {
         auto race = first_of(sleep_for(1h), quiet_until(f.readiness()));
         (void)co_await std::move(race);
       },
       {kTimerCancelled, kWaitCancelled}},
  };
  Runtime rt(1, 1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Flag flag;
    Wakeup wake(rt.executor());
    auto task = spawn(rt.executor(), row.make(flag, wake));
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(task.is_finished());
    task.abort();
    const auto ended = ended_with(task);
    EXPECT_NE(std::find(row.ends.begin(), row.ends.end(), ended), row.ends.end()) << ended.message();
  }
}

// A race of operations and quiet waits: the first to end is the winner, the others are cancelled
// (an hour's sleep does not hold the race up) and the race's end is the winner's.
TEST(FirstOfTest, QuietWaitsRaceBesideOperations) {
  Runtime rt(1, 1);
  auto quick = []() -> Async<void> { co_return; };
  auto forever = []() -> Async<void> { co_await sleep_for(1h); };
  auto boom = []() -> Async<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  Flag raised;
  raised.raise();
  const auto started = SteadyClock::now();
  EXPECT_EQ(spawn(rt.executor(), first_of(quick(), quiet_sleep_for(1h))).wait(), 0u);
  EXPECT_EQ(spawn(rt.executor(), first_of(quiet_sleep_for(1h), quick())).wait(), 1u);
  EXPECT_EQ(spawn(rt.executor(), first_of(forever(), quiet_sleep_for(1ms))).wait(), 1u);
  EXPECT_EQ(spawn(rt.executor(), first_of(forever(), quiet_sleep_for(1h), quiet_until(raised.readiness()))).wait(), 2u);
  EXPECT_EQ(spawn(rt.executor(), first_of(quiet_sleep_for(1h), quiet_until(Flag{}.readiness()), quick())).wait(), 2u);
  EXPECT_THROW(spawn(rt.executor(), first_of(quiet_sleep_for(1h), boom())).wait(), std::runtime_error);
  EXPECT_LT(SteadyClock::now() - started, 10min);
}

// A raised flag ends a race waiting for it from another thread, and the operation it beat is
// cancelled: its wait ends then, not at its own end.
TEST(FirstOfTest, AQuietWaitThatComesCancelsTheOperation) {
  Runtime rt(1, 1);
  Flag flag;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto forever = [](std::shared_ptr<std::atomic<bool>> ended) -> Async<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> ended;
      ~Mark() { ended->store(true); }
    } mark{std::move(ended)};
    co_await sleep_for(1h);
  };
  auto race = spawn(rt.executor(), first_of(forever(ended), quiet_until(flag.readiness())));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(race.is_finished());
  flag.raise();
  EXPECT_EQ(race.wait(), 1u);
  EXPECT_TRUE(ended->load());
}

}  // namespace
}  // namespace dovek_async
