#include "async/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

// A sender faster than the receiver waits for room; every item arrives, in order, move-only ones
// included.
TEST(QueueTest, ItemsArriveInOrderThroughASmallQueue) {
  Runtime rt(2, 1);
  auto queue = std::make_shared<Queue<std::unique_ptr<int>>>(rt.executor(), 2);
  auto sender = [](std::shared_ptr<Queue<std::unique_ptr<int>>> q) -> Async<void> {
    for (int i = 0; i < 100; ++i) {
      auto op = q->send(std::make_unique<int>(i));
      co_await std::move(op);
    }
  };
  auto receiver = [](std::shared_ptr<Queue<std::unique_ptr<int>>> q) -> Async<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < 100) {
      auto op = q->receive();
      auto item = co_await std::move(op);
      if (!item) break;
      got.push_back(**item);
    }
    co_return got;
  };
  auto sent = spawn(rt.executor(), sender(queue));
  auto received = spawn(rt.executor(), receiver(queue)).wait();
  sent.wait();
  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

TEST(QueueTest, TryReceiveTakesOnlyWhatIsWaiting) {
  Runtime rt(1, 1);
  Queue<std::string> queue(rt.executor(), 4);
  std::string out = "untouched";
  EXPECT_FALSE(queue.try_receive(out));
  EXPECT_EQ(out, "untouched");
  auto body = [&]() -> Async<bool> {
    auto op = queue.send("one");
    co_return co_await std::move(op);
  };
  EXPECT_TRUE(spawn(rt.executor(), body()).wait());
  EXPECT_TRUE(queue.try_receive(out));
  EXPECT_EQ(out, "one");
  EXPECT_FALSE(queue.try_receive(out));
}

TEST(QueueTest, TrySendTellsFullFromClosedAndKeepsTheItem) {
  Runtime rt(1, 1);
  Queue<std::string> queue(rt.executor(), 1);
  std::string item = "one";
  EXPECT_EQ(queue.try_send(item), TrySend::Sent);
  item = "two";
  EXPECT_EQ(queue.try_send(item), TrySend::Full);
  EXPECT_EQ(item, "two");
  queue.close();
  EXPECT_EQ(queue.try_send(item), TrySend::Closed);
  EXPECT_EQ(item, "two");
  std::string out;
  EXPECT_FALSE(queue.try_receive(out));
}

// Finishing keeps what is waiting for the receiver, then ends it; a waiting receiver wakes.
TEST(QueueTest, FinishDeliversWhatIsWaitingThenEnds) {
  Runtime rt(2, 1);
  auto queue = std::make_shared<Queue<std::string>>(rt.executor(), 4);
  std::string a = "a", b = "b";
  ASSERT_EQ(queue->try_send(a), TrySend::Sent);
  ASSERT_EQ(queue->try_send(b), TrySend::Sent);
  queue->finish();
  std::string c = "c";
  EXPECT_EQ(queue->try_send(c), TrySend::Closed);
  auto receiver = [](std::shared_ptr<Queue<std::string>> q) -> Async<std::vector<std::string>> {
    std::vector<std::string> got;
    for (;;) {
      auto op = q->receive();
      auto item = co_await std::move(op);
      if (!item) break;
      got.push_back(*item);
    }
    co_return got;
  };
  EXPECT_EQ(spawn(rt.executor(), receiver(queue)).wait(), (std::vector<std::string>{"a", "b"}));

  auto empty = std::make_shared<Queue<std::string>>(rt.executor(), 4);
  auto waiting = spawn(rt.executor(), receiver(empty));
  empty->finish();
  EXPECT_TRUE(waiting.wait().empty());
}

}  // namespace
}  // namespace dovek_async
