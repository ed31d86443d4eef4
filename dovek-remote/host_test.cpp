/*
 * Runs wait_to_retry on a small async runtime and checks which errors lead to a wait, how long
 * each wait is and that a fired stop ends one. Every call in a test shares the fixture's backoff,
 * so the waits build on each other.
 */
#include "dovek-remote/host.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_remote::host {
namespace {

using namespace std::chrono_literals;

class RetryTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::expected<Retry, Error> retry(Error error, Sleep sleep) {
    return dovek_async::spawn(rt.executor(), wait_to_retry(std::move(error), backoff, stop, std::move(sleep))).wait();
  }
  // A clock that only records the waits asked of it.
  Sleep recording() {
    return [this](std::chrono::steady_clock::duration d) -> dovek_async::Async<void> {
      // The cast drops fractions: a wait of 1.5s would be recorded as 1s.
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      co_return;
    };
  }

  dovek_async::Runtime rt{1, 1};
  Backoff backoff;
  StopSignal stop;
  std::vector<std::chrono::seconds> waits;
};

TEST_F(RetryTest, AnUnreachableRelayIsWaitedForOneSecondDoublingUpToThirty) {
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(retry(Error::unavailable("Could not reach the relay."), recording()), Retry::Waited);
  // After 16s doubling would give 32s, so the cap of 30s takes over and then holds.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST_F(RetryTest, OtherErrorsComeBackAtOnceAndAStopCutsTheWaitShort) {
  for (auto error : {Error::removed("gone"), Error::sign_in("Sign in again."), Error::failed("Bad.")}) {
    auto r = retry(error, recording());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error.kind());
  }
  EXPECT_TRUE(waits.empty());
  // Fired before the retry, so the real sleep must give way at once; a full first wait would reach
  // the 1s limit.
  stop.fire();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(retry(Error::unavailable("x"), real_sleep()), Retry::Stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

}  // namespace
}  // namespace dovek_remote::host
