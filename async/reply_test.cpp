#include "async/reply.h"

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/asio.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

// Every way the two ends can meet: what the receiver gets, and what the sender is told.
TEST(ReplyTest, EachEndLearnsWhatTheOtherDid) {
  enum class Step { Send, DropSender, CloseReceiver, DropReceiver, Abandon };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> sends;  // what each send returned
    std::optional<std::string> received;
    std::optional<std::string> abandoned;
    bool closed;  // the sender saw the receiver gone before its last send
  };
  const std::vector<Case> cases = {
      {"answered", {Step::Send}, {true}, "a", std::nullopt, false},
      {"dropped unanswered", {Step::DropSender}, {}, std::nullopt, std::nullopt, false},
      {"answered twice", {Step::Send, Step::Send}, {true, false}, "a", std::nullopt, true},
      {"closed first", {Step::CloseReceiver, Step::Send}, {false}, std::nullopt, std::nullopt, true},
      {"closed after the answer keeps it", {Step::Send, Step::CloseReceiver}, {true}, "a", std::nullopt, false},
      {"receiver gone", {Step::DropReceiver, Step::Send}, {false}, std::nullopt, std::nullopt, true},
      {"abandoned after the answer hands it back", {Step::Send, Step::Abandon}, {true}, std::nullopt, "a", false},
      {"abandoned first", {Step::Abandon, Step::Send}, {false}, std::nullopt, std::nullopt, true},
  };
  Runtime rt(1, 1);
  for (const auto& c : cases) {
    auto [tx, rx] = reply_channel<std::string>();
    std::optional<ReplyReceiver<std::string>> receiver(std::move(rx));
    std::vector<bool> sends;
    std::optional<std::string> abandoned;
    bool closed = false;
    for (Step s : c.steps) {
      switch (s) {
        case Step::Send:
          closed = tx.is_closed();
          sends.push_back(tx.send("a"));
          break;
        case Step::DropSender:
          tx.drop();
          break;
        case Step::CloseReceiver:
          receiver->close();
          break;
        case Step::DropReceiver:
          receiver.reset();
          break;
        case Step::Abandon:
          abandoned = receiver->abandon();
          break;
      }
    }
    EXPECT_EQ(sends, c.sends) << c.name;
    EXPECT_EQ(abandoned, c.abandoned) << c.name;
    EXPECT_EQ(closed, c.closed) << c.name;
    tx.drop();
    if (receiver) {
      EXPECT_TRUE(receiver->settled()) << c.name;
      auto got = spawn(rt.executor(), receiver->receive()).wait();
      EXPECT_EQ(got, c.received) << c.name;
    }
  }
}

// A receive waits for the answer sent from another thread, or for the sender's going; a receive
// given up by cancellation takes nothing, so the answer that came meanwhile is still there.
TEST(ReplyTest, AWaitEndsAtTheAnswerOrTheSendersEndAndACancelledOneLosesNothing) {
  Runtime rt(2, 1);
  for (bool answer : {true, false}) {
    auto [tx, rx] = reply_channel<std::shared_ptr<int>>();
    auto waiting = spawn(rt.executor(), rx.receive());
    std::thread sender([&, answer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (answer) {
        EXPECT_TRUE(tx.send(std::make_shared<int>(4)));
      } else {
        tx.drop();
      }
    });
    auto got = waiting.wait();
    sender.join();
    EXPECT_EQ(got.has_value(), answer);
    if (got) {
      EXPECT_EQ(**got, 4);
    }
  }
  auto [tx, rx] = reply_channel<int>();
  auto body = [&]() -> Async<size_t> {
    auto op = first_of(
        [](ReplyReceiver<int>& r) -> Async<void> {
          auto wait = r.receive();
          (void)co_await std::move(wait);
        }(rx),
        sleep_for(std::chrono::milliseconds(5)));
    co_return co_await std::move(op);
  };
  EXPECT_EQ(spawn(rt.executor(), body()).wait(), 1u);
  EXPECT_FALSE(rx.settled());
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(rx.abandon(), 9);
}

// A wait bounded by a deadline ends at the answer, at the sender's going, or at the deadline with
// nothing taken: an answer sent after it is still handed back by `abandon`.
TEST(ReplyTest, AWaitByADeadlineEndsAtTheAnswerTheSendersEndOrTheDeadline) {
  Runtime rt(2, 1);
  enum class Then { Send, Drop, Nothing };
  struct Case {
    const char* name;
    Then then;
    bool settled;
    std::optional<int> got;
  };
  const std::vector<Case> cases = {
      {"answered in time", Then::Send, true, 4},
      {"sender gone in time", Then::Drop, true, std::nullopt},
      {"deadline first", Then::Nothing, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = reply_channel<int>();
    const auto deadline =
        SteadyClock::now() + (c.then == Then::Nothing ? std::chrono::milliseconds(20) : std::chrono::seconds(30));
    auto waiting = spawn(rt.executor(), rx.settled_by(deadline));
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (c.then == Then::Send) {
        EXPECT_TRUE(tx.send(4));
      } else if (c.then == Then::Drop) {
        tx.drop();
      }
    });
    EXPECT_EQ(waiting.wait(), c.settled) << c.name;
    sender.join();
    EXPECT_EQ(rx.try_receive(), c.got) << c.name;
    if (!c.settled) {
      EXPECT_FALSE(tx.is_closed()) << c.name << ": the sender may still answer";
      EXPECT_TRUE(tx.send(5));
      EXPECT_EQ(rx.abandon(), 5) << c.name;
    }
  }
}

}  // namespace
}  // namespace dovek_async
