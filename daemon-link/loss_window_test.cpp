#include "daemon-link/loss_window.h"

#include <gtest/gtest.h>

namespace dovek_daemon_link {
namespace {

using namespace std::chrono_literals;

TEST(LossWindow, ThreeLossesWithinAMinuteAreUnsteadyUntilTheFirstAges) {
  LossWindow w;
  const auto t0 = LossWindow::Clock::now();
  EXPECT_FALSE(w.is_unsteady_at(t0));
  EXPECT_EQ(w.record_loss_at(t0), 1u);
  EXPECT_EQ(w.record_loss_at(t0 + 30s), 2u);
  EXPECT_FALSE(w.is_unsteady_at(t0 + 30s));
  EXPECT_EQ(w.record_loss_at(t0 + 59s), 3u);
  EXPECT_TRUE(w.is_unsteady_at(t0 + 59s));
  // 59.9 s is not yet a whole minute.
  EXPECT_TRUE(w.is_unsteady_at(t0 + 59900ms));
  EXPECT_FALSE(w.is_unsteady_at(t0 + 60s));
  // Counted with only the losses younger than a minute.
  EXPECT_EQ(w.record_loss_at(t0 + 60s), 3u);
  EXPECT_EQ(w.record_loss_at(t0 + 200s), 1u);
}

TEST(LossWindow, AnEntryAfterNowStays) {
  LossWindow w;
  const auto t0 = LossWindow::Clock::now();
  EXPECT_EQ(w.record_loss_at(t0 + 120s), 1u);
  EXPECT_EQ(w.record_loss_at(t0), 2u);
}

}  // namespace
}  // namespace dovek_daemon_link
