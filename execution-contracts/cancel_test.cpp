#include "execution-contracts/cancel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"
#include "execution-contracts/cancel_asio.h"

namespace dovek_execution_contracts::cancel {
namespace {

using dovek_async::Async;

TEST(Cancel, WaitsOnOneCloneEndWhenAnotherIsCancelled) {
  dovek_async::Runtime rt(2);
  CancelToken token;
  CancelToken clone = token;
  auto waiting = dovek_async::spawn(rt.executor(), clone.cancelled());
  EXPECT_FALSE(clone.is_cancelled());
  token.cancel();
  token.cancel();  // twice is the same as once
  waiting.wait();
  EXPECT_TRUE(clone.is_cancelled());
  // Already cancelled: completes at once.
  dovek_async::spawn(rt.executor(), clone.cancelled()).wait();
}

TEST(Cancel, ReachesAWaitingTimerThroughAsioCancellation) {
  dovek_async::Runtime rt(2);
  CancelToken token;
  auto long_wait = []() -> Async<int> {
    auto wait = dovek_async::sleep_for(std::chrono::hours(1));
    co_await std::move(wait);
    co_return 1;
  };
  auto task = dovek_async::spawn(rt.executor(), with_cancel(token, long_wait()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(task.is_finished());
  token.cancel();
  EXPECT_EQ(task.wait(), std::nullopt);
}

TEST(Cancel, AbortingATaskWakesItsWait) {
  dovek_async::Runtime rt(2);
  CancelToken never;
  auto task = dovek_async::spawn(rt.executor(), never.cancelled());
  task.abort();
  EXPECT_THROW(task.wait(), boost::system::system_error);
  EXPECT_FALSE(never.is_cancelled());  // dropping the wait leaves the token alone
}

}  // namespace
}  // namespace dovek_execution_contracts::cancel

namespace dovek_execution_contracts::cancel {
namespace {

// A cancellation from another thread, at any point of a wait that is never notified otherwise,
// ends the wait.
TEST(Cancel, RaceWithAWaitThatNeverCompletes) {
  dovek_async::Runtime rt(2);
  for (int i = 0; i < 300; ++i) {
    auto waiters = std::make_shared<dovek_async::Waiters>();
    CancelToken token;
    auto task =
        dovek_async::spawn(rt.executor(), with_cancel(token, dovek_async::wait_until(waiters, [] { return false; })));
    if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(i * 7 % 500));
    token.cancel();
    EXPECT_FALSE(task.wait()) << i;
  }
}

}  // namespace
}  // namespace dovek_execution_contracts::cancel
