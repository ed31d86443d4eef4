#include "dovek-app-server/origin.h"

#include <gtest/gtest.h>

namespace dovek_app_server::server {
namespace {

// A stream read on time is read again one interval later; one read late is read again at the
// next tick of the same grid, sooner than a whole interval after its late read.
TEST(ModelReadIntervalTest, ReadsFallOnOneGrid) {
  const auto now = std::chrono::steady_clock::now();
  const auto next = read_after_interval(now);
  EXPECT_GT(next, now);
  EXPECT_LE(next - now, kModelReadInterval);
  EXPECT_EQ(read_after_interval(next), next + kModelReadInterval);
  EXPECT_EQ(read_after_interval(next + kModelReadInterval / 4), next + kModelReadInterval);
  EXPECT_EQ(read_after_interval(next + kModelReadInterval * 5 / 2), next + kModelReadInterval * 3);
}

}  // namespace
}  // namespace dovek_app_server::server
