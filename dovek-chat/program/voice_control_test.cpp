/*
 * Drives a control through its interface and reads the other end of the same call, so order,
 * payloads and the end of the call are checked together.
 */
#include "dovek-chat/program/voice_control.h"

#include <gtest/gtest.h>

#include "dovek-voice/call.h"

namespace velmora::voice {
namespace {

using namespace dovek_voice::call;
using dovek_voice::outcome::TaskOutcome;

TEST(VoiceControl, EachOperationReachesTheCallUnchanged) {
  auto [call, inbox] = open();
  auto control = control_for(std::move(call));
  control->mute(true);
  control->interrupt();
  control->finish_task("task-9", TaskOutcome{TaskOutcome::Kind::AnswerDisplayed, "done"});
  control->mute(false);
  // Stop is read apart from the queued operations: it is still unset after four of them, and
  // taking it leaves the queue below intact.
  EXPECT_FALSE(inbox.take_stop());
  control->stop();
  EXPECT_TRUE(inbox.take_stop());

  auto first = inbox.next();
  ASSERT_TRUE(first && std::holds_alternative<Mute>(*first));
  EXPECT_TRUE(std::get<Mute>(*first).muted);
  auto second = inbox.next();
  ASSERT_TRUE(second && std::holds_alternative<Interrupt>(*second));
  auto third = inbox.next();
  ASSERT_TRUE(third && std::holds_alternative<FinishTask>(*third));
  EXPECT_EQ(std::get<FinishTask>(*third).task_id, "task-9");
  EXPECT_EQ(std::get<FinishTask>(*third).outcome, (TaskOutcome{TaskOutcome::Kind::AnswerDisplayed, "done"}));
  auto fourth = inbox.next();
  ASSERT_TRUE(fourth && std::holds_alternative<Mute>(*fourth));
  EXPECT_FALSE(std::get<Mute>(*fourth).muted);
  // Four operations were queued and stop added no entry, so the fifth read finds nothing.
  EXPECT_FALSE(inbox.next());

  control.reset();
  EXPECT_TRUE(inbox.take_stop()) << "dropping the control ends the call";
}

}  // namespace
}  // namespace velmora::voice
