/*
 * Checks the order of turns, the skipping of an aborted waiter and the trying of a turn without
 * waiting. Tasks are spawned on a runtime with one loop, so a single thread touches the line and
 * the log while they run. The test thread reads the log only after waiting for the tasks that
 * write it.
 */
#include "async/serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

using namespace std::chrono_literals;

// Takes its turn, notes its start, waits `hold` within it and notes its end; the log is the
// loop's own.
Async<void> operation(Serial line, std::vector<std::string>& log, std::string name, SteadyClock::duration hold) {
  auto waiting = line.turn();
  // Held to the end of the coroutine, so the end is logged while the turn is still taken.
  auto turn = co_await std::move(waiting);
  log.push_back(name + " starts");
  auto sleeping = sleep_for(hold);
  co_await std::move(sleeping);
  log.push_back(name + " ends");
}

TEST(SerialTest, OperationsRunOneAtATimeInTheOrderTheyAsked) {
  Runtime rt(1, 1);
  const auto ex = rt.loop(0).executor();
  Serial line;
  std::vector<std::string> log;
  // With holds of 30, 0 and 10 ms, second would end before first if the operations overlapped.
  auto first = spawn(ex, operation(line, log, "first", 30ms));
  auto second = spawn(ex, operation(line, log, "second", 0ms));
  auto third = spawn(ex, operation(line, log, "third", 10ms));
  first.wait();
  second.wait();
  third.wait();
  EXPECT_EQ(log, (std::vector<std::string>{"first starts", "first ends", "second starts", "second ends", "third starts",
                                           "third ends"}));
}

TEST(SerialTest, ACancelledWaiterGivesUpItsPlace) {
  Runtime rt(1, 1);
  const auto ex = rt.loop(0).executor();
  Serial line;
  std::vector<std::string> log;
  auto first = spawn(ex, operation(line, log, "first", 50ms));
  auto second = spawn(ex, operation(line, log, "second", 0ms));
  auto third = spawn(ex, operation(line, log, "third", 0ms));
  // Time for first to take its 50 ms turn and the others to queue, so that the abort reaches a
  // waiter and not the holder.
  std::this_thread::sleep_for(10ms);
  second.abort();
  EXPECT_ANY_THROW(second.wait());
  first.wait();
  third.wait();
  // The line is free again: a later operation runs at once.
  auto fourth = spawn(ex, operation(line, log, "fourth", 0ms));
  fourth.wait();
  EXPECT_EQ(log, (std::vector<std::string>{"first starts", "first ends", "third starts", "third ends", "fourth starts",
                                           "fourth ends"}));
}

// Had at once only when nobody holds the turn or waits for it.
TEST(SerialTest, ATurnTriedIsHadOnlyWhenTheLineIsFree) {
  Runtime rt(1, 1);
  const auto ex = rt.loop(0).executor();
  Serial line;
  std::vector<std::string> log;
  // Tried on the loop, since the line has no lock; a turn it gets is a temporary that ends within
  // the statement, leaving the line free.
  auto tried = [&] {
    return spawn(ex, [](Serial l) -> Async<bool> { co_return l.try_turn().has_value(); }(line)).wait();
  };
  EXPECT_TRUE(tried());
  auto first = spawn(ex, operation(line, log, "first", 50ms));
  auto second = spawn(ex, operation(line, log, "second", 0ms));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tried());
  first.wait();
  second.wait();
  EXPECT_TRUE(tried());
  EXPECT_EQ(log, (std::vector<std::string>{"first starts", "first ends", "second starts", "second ends"}));
}

}  // namespace
}  // namespace dovek_async
