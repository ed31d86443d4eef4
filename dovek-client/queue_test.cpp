/*
 * Checks that callbacks waiting for the receiver to go run exactly once, whether they were added
 * before, during or after its going. The first test fixes the order on one thread; the second lets
 * adding and closing race.
 */
#include "dovek-client/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"

namespace dovek_client::queue {
namespace {

TEST(Queue, TheReceiverGoingRunsEachCallbackOnceInTheOrderAdded) {
  dovek_async::Runtime rt(1, 1);
  auto [tx, rx] = channel<int>(rt.executor(), 4);
  std::vector<std::string> calls;
  tx.on_receiver_gone([&] { calls.push_back("first"); });
  tx.on_receiver_gone([&] { calls.push_back("second"); });
  EXPECT_FALSE(tx.receiver_gone());
  rx.close();
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  // The callback list was taken away by the first close, so this one finds none and runs nothing
  // again.
  rx.close();
  // Added after the going: at once, on the caller's thread.
  tx.on_receiver_gone([&] { calls.push_back("late"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "late"}));
  int item = 1;
  EXPECT_NE(tx.try_send(item), dovek_async::TrySend::Sent);
}

TEST(Queue, ACallbackAddedWhileTheReceiverGoesRunsExactlyOnce) {
  dovek_async::Runtime rt(1, 1);
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = channel<int>(rt.executor(), 4);
    std::atomic<int> ran{0};
    std::thread adder([&, tx = tx] {
      for (int i = 0; i < 8; ++i) tx.on_receiver_gone([&] { ran.fetch_add(1); });
    });
    auto closer = rx.closer();
    closer();
    adder.join();
    // Each callback was either in the list that the closer took or refused by it and run at once
    // by the adder, so none is lost or doubled.
    ASSERT_EQ(ran.load(), 8) << "round " << round;
  }
}

}  // namespace
}  // namespace dovek_client::queue
