#include "fs/lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace dovek_fs::lock {
namespace {

// Longer than any test run: a wait that were not ended by the release would time the test out.
constexpr auto kForever = std::chrono::hours(1);

TEST(LockReleases, AWaitEndsAtOnceWhenAReleaseCameAfterItsCountWasRead) {
  const uint32_t seen = releases();
  released();
  wait_for_release(seen, kForever);
  EXPECT_NE(releases(), seen);
}

TEST(LockReleases, AnotherThreadsReleaseEndsTheWait) {
  const uint32_t seen = releases();
  std::thread poller([seen] { wait_for_release(seen, kForever); });
  released();
  poller.join();
  EXPECT_NE(releases(), seen);
}

TEST(LockReleases, WithoutAReleaseTheWaitLastsItsPause) {
  const uint32_t seen = releases();
  wait_for_release(seen, std::chrono::milliseconds(1));
  EXPECT_EQ(releases(), seen);
}

}  // namespace
}  // namespace dovek_fs::lock
