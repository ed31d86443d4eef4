/*
 * Exercises the two ends of a call: commands come out in order, while a stop travels on a queue of
 * its own. The tests end either side by moving it into a short-lived local, whose destructor
 * finishes or closes the queues. Waiting is checked by spawning the inbox's coroutines on a
 * runtime.
 */
#include "dovek-voice/call.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_voice::call {
namespace {

using outcome::TaskOutcome;

// Stops at the first empty result, so it takes what is queued now and does not wait for more.
std::vector<Command> drain(CallInbox& inbox) {
  std::vector<Command> out;
  while (auto c = inbox.next()) out.push_back(std::move(*c));
  return out;
}

TEST(VoiceCall, CommandsArriveInOrderWithTheirValues) {
  auto [call, inbox] = open();
  call.mute(true);
  call.finish_task("t-1", TaskOutcome{TaskOutcome::Kind::Failed, "boom"});
  call.interrupt();
  call.mute(false);
  auto got = drain(inbox);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(std::get<Mute>(got[0]).muted);
  // finish_task() takes the id first while FinishTask stores the outcome first, so both values are
  // checked.
  const auto& finished = std::get<FinishTask>(got[1]);
  EXPECT_EQ(finished.task_id, "t-1");
  EXPECT_EQ(finished.outcome, (TaskOutcome{TaskOutcome::Kind::Failed, "boom"}));
  EXPECT_TRUE(std::holds_alternative<Interrupt>(got[2]));
  EXPECT_FALSE(std::get<Mute>(got[3]).muted);
  EXPECT_FALSE(inbox.take_stop()) << "commands are not a stop";
}

TEST(VoiceCall, StopMarksOnceAndDroppingTheHandleStopsForGood) {
  auto [call, inbox] = open();
  call.stop();
  // The stop queue holds one mark, so this second stop adds nothing.
  call.stop();
  EXPECT_TRUE(inbox.take_stop());
  EXPECT_FALSE(inbox.take_stop()) << "a mark is seen once";
  { VoiceCall gone = std::move(call); }
  // A dropped handle finishes the queue, which then stays ready, so the answer remains true
  // however often it is asked.
  EXPECT_TRUE(inbox.take_stop());
  EXPECT_TRUE(inbox.take_stop());
}

TEST(VoiceCall, AStopOvertakesQueuedCommandsWhichStillComeOutOnceTheHandleIsGone) {
  dovek_async::Runtime rt(1, 1);
  auto [call, inbox] = open();
  call.mute(true);
  call.stop();
  EXPECT_TRUE(inbox.take_stop());
  EXPECT_TRUE(inbox.has_news());
  { VoiceCall gone = std::move(call); }
  // The mark was already taken above, so only the finished queue can complete this wait.
  dovek_async::spawn(rt.executor(), inbox.stop_changed()).wait();  // a gone handle is a stop for good
  EXPECT_TRUE(inbox.has_news());
  auto got = drain(inbox);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::get<Mute>(got[0]).muted);
  // News without a command: after the handle is gone, has_news() stays true and next() tells that
  // nothing is left.
  EXPECT_TRUE(inbox.has_news()) << "no command comes any more";
  EXPECT_FALSE(inbox.next());
}

// Passes if no call crashes, throws or blocks; the results of the sends are ignored by design of
// the handle.
TEST(VoiceCall, AfterTheCallEndedEveryOperationIsDroppedSilently) {
  auto [call, inbox] = open();
  call.mute(true);
  { CallInbox ended = std::move(inbox); }
  call.mute(false);
  call.interrupt();
  call.finish_task("t", TaskOutcome{TaskOutcome::Kind::Answer, "x"});
  call.stop();
}

TEST(VoiceCall, AWaitingCallTaskWakesForAStopFromAnotherThread) {
  dovek_async::Runtime rt(1, 1);
  auto [call, inbox] = open();
  auto waiting = dovek_async::spawn(rt.executor(), inbox.changed());
  // Gives the task time to start waiting, so that the stop has to wake it and is not simply found
  // on arrival.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting.is_finished());
  std::thread([&call = call] { call.stop(); }).join();
  waiting.wait();
  // Takes the mark, leaving the interrupt below as the sole reason for the next wait to complete.
  EXPECT_TRUE(inbox.take_stop());

  call.interrupt();
  dovek_async::spawn(rt.executor(), inbox.changed()).wait();  // already there: at once
  EXPECT_TRUE(inbox.next());
}

}  // namespace
}  // namespace dovek_voice::call
