/*
 * Runs entries and stops against one another on a real runtime and checks who gets in, who waits
 * and who is refused. The test thread holds tickets and closings itself and ends them at chosen
 * moments, while spawned tasks do the waiting. Short sleeps give a task time to reach its wait
 * before the test looks at it.
 */
#include "async/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

using namespace std::chrono_literals;

// The way is taken by value: copies share one state, and the copy lives in the coroutine for as
// long as it runs. The closing moves to the heap, so the test ends the stop by dropping or
// releasing the pointer's object.
Async<std::shared_ptr<Admission::Closing>> closing(Admission way) {
  auto op = way.close();
  co_return std::make_shared<Admission::Closing>(co_await std::move(op));
}

// The ticket is a temporary that goes back before the task finishes, so a successful entry does
// not hold up a later stop.
Async<bool> entered(Admission way) {
  auto op = way.enter();
  co_return (co_await std::move(op)).has_value();
}

// What work that asks while a stop holds the way gets, by whether it may wait and whether the
// stop shuts the way.
TEST(AdmissionTest, EntriesDuringAStopWaitForItsEndOrAreRefused) {
  struct Case {
    std::string name;
    bool waits;
    bool shuts;
    bool admitted;
  };
  const Case cases[] = {
      {"a waiting entry gets in when the stop declines", true, false, true},
      {"a waiting entry is refused when the stop shuts the way", true, true, false},
      {"an entry that may not wait is refused while the stop holds", false, false, false},
      {"an entry that may not wait is refused once the way is shut", false, true, false},
  };
  for (const auto& c : cases) {
    Runtime rt(2, 1);
    Admission way;
    auto stop = spawn(rt.executor(), closing(way)).wait();
    std::optional<TaskHandle<bool>> waiting;
    if (c.waits) {
      waiting.emplace(spawn(rt.executor(), entered(way)));
      // A task that has not started yet also counts as unfinished, so a slow machine cannot make
      // this check fail.
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(waiting->is_finished()) << c.name;
    } else {
      // The stop holds the way but has not shut it yet, so the refusal here comes from the stop
      // alone; the refusal by a shut way is checked after the stop has gone.
      EXPECT_EQ(way.try_enter().has_value(), c.admitted) << c.name;
    }
    // Shutting has to come before the reset, which wakes the waiting entry: it then finds the way
    // either shut or open.
    if (c.shuts) stop->shut();
    EXPECT_EQ(stop->is_shut(), c.shuts) << c.name;
    stop.reset();
    if (waiting) {
      EXPECT_EQ(waiting->wait(), c.admitted) << c.name;
    }
    // After the stop: open again unless shut.
    EXPECT_EQ(way.try_enter().has_value(), !c.shuts) << c.name;
    EXPECT_EQ(way.is_shut(), c.shuts) << c.name;
  }
}

TEST(AdmissionTest, AStopWaitsForEveryTicketOut) {
  Runtime rt(2, 1);
  Admission way;
  auto first = way.try_enter();
  // The lambda captures nothing and takes the way as a parameter, because the coroutine outlives
  // the lambda object but keeps its own copy of parameters.
  auto second = spawn(rt.executor(),
                      [](Admission w) -> Async<std::shared_ptr<Admission::Ticket>> {
                        auto op = w.enter();
                        co_return std::make_shared<Admission::Ticket>(std::move(*co_await std::move(op)));
                      }(way))
                    .wait();
  ASSERT_TRUE(first);
  auto stop = spawn(rt.executor(), closing(way));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stop.is_finished());
  // Two tickets are out, so this leaves one and the stop stays held; the release that takes the
  // count from one to zero wakes it.
  first->release();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stop.is_finished());
  second->release();
  auto held = stop.wait();
  EXPECT_FALSE(way.try_enter());
  held->release();
  EXPECT_TRUE(way.try_enter());
}

TEST(AdmissionTest, StopsHoldTheWayOneAtATime) {
  Runtime rt(2, 1);
  Admission way;
  auto first = spawn(rt.executor(), closing(way)).wait();
  auto second = spawn(rt.executor(), closing(way));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(second.is_finished());
  // The shut mark outlasts the stop that set it: release takes away just that stop's count and its
  // hold on the way.
  first->shut();
  first.reset();
  auto held = second.wait();
  EXPECT_TRUE(held->is_shut());  // shut for good: the next stop sees it so
}

TEST(AdmissionTest, ACancelledStopLetsHeldBackEntriesIn) {
  Runtime rt(2, 1);
  Admission way;
  auto ticket = way.try_enter();
  ASSERT_TRUE(ticket);
  auto stop = spawn(rt.executor(), closing(way));
  // The stop has to be counted before the entry asks; otherwise the entry would get in at once.
  std::this_thread::sleep_for(10ms);
  auto late = spawn(rt.executor(), entered(way));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(late.is_finished());  // behind the waiting stop
  // Cancelling destroys the stop's place in line, which takes back its count and wakes the
  // entries, as no other stop remains.
  stop.abort();
  EXPECT_ANY_THROW(stop.wait());
  EXPECT_TRUE(late.wait());  // the ticket still out does not keep it out
  ticket->release();
  // Closing succeeds only with no ticket out and no hold left on the way, so this also shows that
  // the late entry gave its ticket back.
  auto held = spawn(rt.executor(), closing(way)).wait();  // nothing of the cancelled one is left
  EXPECT_FALSE(held->is_shut());
}

}  // namespace
}  // namespace dovek_async
