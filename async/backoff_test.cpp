#include "async/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace dovek_async::backoff {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, RangesByAttempt) {
  struct Case {
    uint32_t attempt;
    std::chrono::milliseconds low, high;
  };
  const Case cases[] = {
      {0, 180ms, 220ms}, {1, 180ms, 220ms}, {2, 360ms, 440ms}, {3, 720ms, 880ms}, {4, 1440ms, 1760ms}};
  for (const auto& c : cases)
    for (int i = 0; i < 200; ++i) {
      auto d = exponential(200ms, c.attempt);
      ASSERT_GE(d, c.low) << c.attempt;
      ASSERT_LE(d, c.high) << c.attempt;
    }
}

TEST(Backoff, JitterBoundsAndSaturation) {
  EXPECT_EQ(exponential_with_jitter(200ms, 1, 90), 180ms);
  EXPECT_EQ(exponential_with_jitter(200ms, 1, 110), 220ms);
  EXPECT_EQ(exponential_with_jitter(200ms, 40, 90), 773'094'113'100ms);
  EXPECT_EQ(exponential_with_jitter(200ms, 40, 110), 944'892'804'900ms);
  EXPECT_EQ(exponential_with_jitter(200ms, 33, 100), exponential_with_jitter(200ms, 40, 100));
  EXPECT_EQ(exponential_with_jitter(1500us, 1, 100), 1ms);  // whole milliseconds of the base
  for (uint32_t a : {0u, 1u, 5u, 40u, 4'000'000'000u}) EXPECT_EQ(exponential(0ms, a), 0ms);
}

TEST(Backoff, JitterCoversTheWholeRange) {
  std::set<int64_t> seen;
  for (int i = 0; i < 5000; ++i) seen.insert(exponential(100ms, 1).count());
  EXPECT_EQ(seen.size(), 21u);
  EXPECT_EQ(*seen.begin(), 90);
  EXPECT_EQ(*seen.rbegin(), 110);
}

TEST(Backoff, DoublingStopsAtItsCeilingAndLinearCountsSaturate) {
  Doubling d(1s, 30s);
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(d.take());
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(linear(250ms, 0), 0ms);
  EXPECT_EQ(linear(250ms, 3), 750ms);
  EXPECT_EQ(linear(1ms, size_t{1} << 40), 4'294'967'295ms);
}

}  // namespace
}  // namespace dovek_async::backoff
