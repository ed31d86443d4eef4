#include "child-rpc/calls.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_child_rpc {
namespace {

std::optional<int> waited(dovek_async::Runtime& rt, const Reply<int>& reply) {
  dovek_async::spawn(rt.executor(), reply.wait()).wait();
  return reply.take();
}

TEST(Reply, SetOnceOrGoneWithoutAValue) {
  dovek_async::Runtime rt(1);
  {
    auto [promise, reply] = make_reply<int>();
    auto waiting = dovek_async::spawn(rt.executor(), reply.wait());
    EXPECT_TRUE(promise.waiting());
    promise.set(7);
    waiting.wait();
    EXPECT_EQ(reply.take(), 7);
    EXPECT_FALSE(promise.waiting());
  }
  {
    auto [promise, reply] = make_reply<int>();
    { Promise<int> gone = std::move(promise); }
    EXPECT_EQ(waited(rt, reply), std::nullopt) << "a promise dropped unset ends the wait empty";
  }
  {
    auto [promise, reply] = make_reply<int>();
    reply.abandon();
    EXPECT_FALSE(promise.waiting());
    promise.set(7);
    EXPECT_EQ(waited(rt, reply), std::nullopt) << "an answer after the caller gave up is dropped";
  }
}

TEST(Calls, NumbersCallsFromTheFirstIdAndTellWhetherAnyoneWaits) {
  Calls<int, std::string> calls(/*first_id=*/1);
  auto [p1, r1] = make_reply<int>();
  auto [p2, r2] = make_reply<int>();
  EXPECT_EQ(calls.add("a", std::move(p1)), 1u);
  EXPECT_EQ(calls.add("b", std::move(p2)), 2u);
  EXPECT_TRUE(calls.awaited());
  r1.abandon();
  r2.abandon();
  EXPECT_FALSE(calls.awaited());
  auto taken = calls.take(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->info, "b");
  EXPECT_FALSE(calls.take(2)) << "an answer to an id no longer in flight finds nothing";
  EXPECT_EQ(calls.size(), 1u);
  auto [p3, r3] = make_reply<int>();
  EXPECT_EQ(calls.add("c", std::move(p3)), 3u) << "ids are never used again";
  dovek_async::Runtime rt(1);
  calls.clear();
  EXPECT_EQ(waited(rt, r3), std::nullopt) << "the callers of a cleared table see the connection gone";
}

}  // namespace
}  // namespace dovek_child_rpc
