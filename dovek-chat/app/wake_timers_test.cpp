/*
 * Runs the timers one after another, each to its end, and counts their calls; the 30-second retry
 * is left out. Because every wait blocks, the callbacks can write to locals without a lock.
 */
#include "dovek-chat/app/wake_timers.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"

namespace dovek_chat::app {
namespace {

TEST(WakeTimers, EachSendsItsOneEvent) {
  dovek_async::Runtime rt(1, 1);
  int wakes = 0;
  std::vector<uint64_t> expired;
  auto now = std::chrono::steady_clock::now();
  // A deadline already past must still wake once, not be skipped.
  dovek_async::block_on(rt.executor(), stage::wake_at(now - std::chrono::seconds(1), [&] { ++wakes; }));
  dovek_async::block_on(rt.executor(), stage::wake_at(now + std::chrono::milliseconds(20), [&] { ++wakes; }));
  // Measured from the same starting point as the deadline, so waking early would fail.
  EXPECT_GE(std::chrono::steady_clock::now(), now + std::chrono::milliseconds(20));
  // Two hints in a row: each expiry carries its own generation.
  dovek_async::block_on(rt.executor(), footer_state::expire_hint(std::chrono::milliseconds(1), 7,
                                                                 [&](uint64_t g) { expired.push_back(g); }));
  // A delay of zero still reports its generation.
  dovek_async::block_on(rt.executor(), footer_state::expire_hint(std::chrono::milliseconds(0), 8,
                                                                 [&](uint64_t g) { expired.push_back(g); }));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(expired, (std::vector<uint64_t>{7, 8}));
}

}  // namespace
}  // namespace dovek_chat::app
