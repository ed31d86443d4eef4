#include "dovek-chat/app/working_indicator/working_indicator_integration.h"

#include <gtest/gtest.h>

#include <thread>

namespace dovek_chat::app::working_indicator {

namespace {

using namespace dovek_chat::app::working_indicator::working_indicator_integration;
using namespace std::chrono_literals;

TEST(SyncPause, StopsTheClockWhileTheViewIsCovered) {
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  IndicatorClock clock{.elapsed_seconds = 1, .elapsed_nanos = 700'000'000, .started_at = t0, .paused = false};
  sync_pause(clock, /*running=*/true, /*covered=*/false, t0 + 1s);
  EXPECT_FALSE(clock.paused);
  sync_pause(clock, /*running=*/true, /*covered=*/true, t0 + 2500ms);
  EXPECT_TRUE(clock.paused);
  // 1.7 s before and 2.5 s now: the nanoseconds carry into the seconds.
  EXPECT_EQ(clock.elapsed_seconds, 4u);
  EXPECT_EQ(clock.elapsed_nanos, 200'000'000u);
  // Still covered: nothing more is added.
  sync_pause(clock, /*running=*/true, /*covered=*/true, t0 + 10s);
  EXPECT_EQ(clock.elapsed_seconds, 4u);
  sync_pause(clock, /*running=*/true, /*covered=*/false, t0 + 20s);
  EXPECT_FALSE(clock.paused);
  EXPECT_EQ(clock.started_at, t0 + 20s);
  // Not running: the call does nothing.
  sync_pause(clock, /*running=*/false, /*covered=*/true, t0 + 30s);
  EXPECT_FALSE(clock.paused);
}

}  // namespace

namespace {

TEST(SyncPause, TheIndicatorsClockStandsWhileCovered) {
  dovek_chat::app::working_indicator::WorkingIndicator indicator(false);
  sync_pause(indicator, true);  // not running: nothing to stop
  EXPECT_FALSE(indicator.clock_running());
  indicator.start("", [] {});
  const bool steps[] = {true, true, false, false, true};
  for (bool covered : steps) {
    sync_pause(indicator, covered);
    EXPECT_EQ(indicator.clock_running(), !covered);
  }
  const auto frozen = *indicator.elapsed();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*indicator.elapsed(), frozen);
  sync_pause(indicator, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(*indicator.elapsed(), frozen);
}

}  // namespace

}  // namespace dovek_chat::app::working_indicator
