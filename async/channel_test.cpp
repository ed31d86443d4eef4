#include "async/channel.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"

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

// A loop that waits on a queue beside other sources looks without taking: ready while an item
// waits or once the queue ended, and told of the change it subscribed before.
TEST(QueueTest, ReadyTellsAWaitingItemOrTheEndAndNotifiesItsChange) {
  Runtime rt(1, 1);
  Queue<std::string> queue(rt.executor(), 4);
  EXPECT_FALSE(queue.ready());
  bool told = false;
  auto sub = queue.waiters()->subscribe([&] { told = true; });
  std::string item = "one";
  ASSERT_EQ(queue.try_send(item), TrySend::Sent);
  EXPECT_TRUE(told);
  EXPECT_TRUE(queue.ready());
  EXPECT_TRUE(queue.try_receive(item));
  EXPECT_FALSE(queue.ready());
  queue.finish();
  EXPECT_TRUE(queue.ready());
  EXPECT_FALSE(queue.try_receive(item));
  Queue<std::string> closed(rt.executor(), 4);
  closed.close();
  EXPECT_TRUE(closed.ready());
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

// Closing fails every waiting send and receive at once: a sender waiting for room on a full
// queue, a receiver on an empty one, and a plain thread blocked in either.
TEST(QueueTest, CloseFailsEveryWaitingSendAndReceive) {
  Runtime rt(2, 1);
  auto full = std::make_shared<Queue<int>>(rt.executor(), 1);
  auto empty = std::make_shared<Queue<int>>(rt.executor(), 1);
  int first = 0;
  ASSERT_EQ(full->try_send(first), TrySend::Sent);
  auto send = [](std::shared_ptr<Queue<int>> q) -> Async<bool> {
    auto op = q->send(1);
    co_return co_await std::move(op);
  };
  auto receive = [](std::shared_ptr<Queue<int>> q) -> Async<bool> {
    auto op = q->receive();
    co_return (co_await std::move(op)).has_value();
  };
  auto sending = spawn(rt.executor(), send(full));
  auto receiving = spawn(rt.executor(), receive(empty));
  std::promise<bool> blocked_send, blocked_receive;
  std::thread sender([&] { blocked_send.set_value(full->send_blocking(2)); });
  std::thread receiver([&] { blocked_receive.set_value(empty->receive_blocking().has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sending.is_finished());
  EXPECT_FALSE(receiving.is_finished());
  full->close();
  empty->close();
  EXPECT_FALSE(sending.wait());
  EXPECT_FALSE(receiving.wait());
  EXPECT_FALSE(blocked_send.get_future().get());
  EXPECT_FALSE(blocked_receive.get_future().get());
  sender.join();
  receiver.join();
}

// Sends waiting for room on a full queue get it oldest first, one per item taken; a send that
// stops waiting leaves its turn to the next instead of keeping the room from it.
TEST(QueueTest, WaitingSendsGetRoomInTurnAndAnAbortedOneLeavesItsTurn) {
  Runtime rt(2, 1);
  auto queue = std::make_shared<Queue<int>>(rt.executor(), 1);
  int first = 0;
  ASSERT_EQ(queue->try_send(first), TrySend::Sent);
  auto send = [](std::shared_ptr<Queue<int>> q, int v) -> Async<bool> {
    auto op = q->send(v);
    co_return co_await std::move(op);
  };
  auto receive = [](std::shared_ptr<Queue<int>> q) -> Async<std::optional<int>> {
    auto op = q->receive();
    co_return co_await std::move(op);
  };
  auto one = spawn(rt.executor(), send(queue, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto gone = spawn(rt.executor(), send(queue, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto three = spawn(rt.executor(), send(queue, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gone.abort();
  EXPECT_THROW(gone.wait(), boost::system::system_error);
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) got.push_back(spawn(rt.executor(), receive(queue)).wait().value_or(-1));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(one.wait());
  EXPECT_TRUE(three.wait());
}

// A send still waiting for room when its runtime ends leaves the queue's list of waiting sends:
// the item it made room for later is taken without reaching for it.
TEST(QueueTest, ASendWaitingWhenItsRuntimeEndsLeavesTheQueue) {
  auto queue = std::make_shared<Queue<int>>(1);
  int first = 0;
  ASSERT_EQ(queue->try_send(first), TrySend::Sent);
  {
    Runtime rt(1, 1);
    auto send = [](std::shared_ptr<Queue<int>> q) -> Async<bool> {
      auto op = q->send(1);
      co_return co_await std::move(op);
    };
    auto sending = spawn(rt.executor(), send(queue));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sending.is_finished());
  }
  int out = -1;
  EXPECT_TRUE(queue->try_receive(out));
  EXPECT_EQ(out, 0);
  EXPECT_FALSE(queue->try_receive(out));
}

// A plain thread's blocking wait ends as a failure when its stop is requested.
TEST(QueueTest, StopRequestEndsABlockingWait) {
  Queue<int> queue(1);
  std::stop_source stop;
  std::promise<bool> got;
  std::thread receiver([&] { got.set_value(queue.receive_blocking(stop.get_token()).has_value()); });
  stop.request_stop();
  EXPECT_FALSE(got.get_future().get());
  receiver.join();
}

// A deadline set later takes the place of the earlier one; a wake-up gone with its deadline still
// set leaves nothing behind.
TEST(WakeupTest, NotifyAtWakesAtTheLatestDeadline) {
  Runtime rt(1, 1);
  auto body = [&]() -> Async<std::chrono::steady_clock::duration> {
    Wakeup wake(rt.executor());
    const auto start = std::chrono::steady_clock::now();
    wake.notify_at(start + std::chrono::hours(1));
    wake.notify_at(start + std::chrono::milliseconds(30));
    auto op = wake.wait();
    co_await std::move(op);
    Wakeup gone(rt.executor());
    gone.notify_at(std::chrono::steady_clock::now());
    co_return std::chrono::steady_clock::now() - start;
  };
  const auto waited = spawn(rt.executor(), body()).wait();
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_LT(waited, std::chrono::minutes(1));
}

// A wait that was cancelled leaves the wake-up as it was: the next wake-up reaches the next wait,
// whether it comes while that wait waits or before it begins.
TEST(WakeupTest, AWakeupAfterACancelledWaitReachesTheNextWait) {
  using namespace std::chrono_literals;
  Runtime rt(1, 1);
  auto wake = std::make_shared<Wakeup>(rt.executor());
  const auto ends_soon = [](const auto& task) {
    for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
    return task.is_finished();
  };
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "woken" : "wait");
    auto cancelled = quiet ? spawn(rt.executor(),
                                   [](std::shared_ptr<Wakeup> w) -> Async<void> {
                                     auto op = w->woken();
                                     (void)co_await std::move(op);
                                   }(wake))
                           : spawn(rt.executor(), wake->wait());
    std::this_thread::sleep_for(10ms);
    cancelled.abort();
    ASSERT_TRUE(ends_soon(cancelled));

    auto next = spawn(rt.executor(), wake->woken());
    std::this_thread::sleep_for(10ms);
    wake->notify();
    ASSERT_TRUE(ends_soon(next));
    EXPECT_FALSE(next.wait());

    auto again = spawn(rt.executor(), wake->wait());
    std::this_thread::sleep_for(10ms);
    again.abort();
    ASSERT_TRUE(ends_soon(again));
    wake->notify();
    auto kept = spawn(rt.executor(), wake->woken());
    ASSERT_TRUE(ends_soon(kept));
    EXPECT_FALSE(kept.wait());
  }
}

}  // namespace
}  // namespace dovek_async
