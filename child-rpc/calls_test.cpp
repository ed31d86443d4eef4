/*
 * Takes one table through adding, giving up, taking and clearing calls, while the test holds the
 * receiving ends in the callers' place.
 */
#include "child-rpc/calls.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_child_rpc {
namespace {

using dovek_async::reply_channel;

TEST(Calls, NumbersCallsFromTheFirstIdAndTellWhetherAnyoneWaits) {
  Calls<int, std::string> calls(/*first_id=*/1);
  auto [p1, r1] = reply_channel<int>();
  auto [p2, r2] = reply_channel<int>();
  EXPECT_EQ(calls.add("a", std::move(p1)), 1u);
  EXPECT_EQ(calls.add("b", std::move(p2)), 2u);
  EXPECT_TRUE(calls.awaited());
  (void)r1.abandon();
  EXPECT_TRUE(calls.awaited());
  { auto gone = std::move(r2); }
  EXPECT_FALSE(calls.awaited()) << "neither a caller that gave up nor one gone waits";
  auto taken = calls.take(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->info, "b");
  EXPECT_FALSE(calls.take(2)) << "an answer to an id no longer in flight finds nothing";
  // Call 1 is still in the table though its caller gave up: a closed waiter does not remove its
  // call.
  EXPECT_EQ(calls.size(), 1u);
  auto [p3, r3] = reply_channel<int>();
  // The id comes from a counter, not from the table's size, which is 1 here.
  EXPECT_EQ(calls.add("c", std::move(p3)), 3u) << "ids are never used again";
  dovek_async::Runtime rt(1);
  calls.clear();
  EXPECT_EQ(dovek_async::spawn(rt.executor(), r3.receive()).wait(), std::nullopt)
      << "the callers of a cleared table see the connection gone";
}

}  // namespace
}  // namespace dovek_child_rpc
