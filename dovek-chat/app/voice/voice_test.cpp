/*
 * Checks how the call's end causes, task outcomes and events are turned into what the interface
 * shows or the voice service is told. The first two tests are tables of input and expected result.
 * The last one runs update_of inside a sink of forward_events, so conversion and forwarding are
 * tested together.
 */
#include "dovek-chat/app/voice/voice.h"

#include <gtest/gtest.h>

#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/voice/voice_start.h"

namespace dovek_chat::app::voice {
namespace {

namespace call = dovek_voice::call;
using dovek_tui::voice::VoiceUpdate;
using K = call::EndCause::Kind;

// An end the user asked for gives no text at all, which differs from an empty one. Only the
// helper's error carries its own detail, which is put after "Voice ended. " as it stands.
TEST(VoiceUpdatesTest, EveryEndReasonIsWorded) {
  const struct {
    call::EndCause cause;
    std::optional<std::string> text;
  } cases[] = {
      {{K::ClientEnded, ""}, std::nullopt},
      {{K::TimeLimit, ""}, "Voice ended: the session reached its time limit. `/voice` starts another."},
      {{K::NotInPlan, ""}, "Voice ended: it is not included in your organization's plan."},
      {{K::TooManySessions, ""}, "Voice ended: you already have the most voice sessions open that you can."},
      {{K::Unavailable, ""}, "Voice ended: the voice service became unavailable."},
      {{K::ConnectionLost, ""}, "Voice ended: the connection was lost."},
      {{K::HelperStopped, ""}, "Voice ended: the microphone or speaker stopped."},
      {{K::HelperError, "the audio device vanished"}, "Voice ended. the audio device vanished"},
  };
  for (const auto& c : cases) EXPECT_EQ(ended_text(c.cause), c.text);
}

// A silent outcome has no text, and its result holds an empty string instead. A notice becomes a
// displayed answer, not an answer to be given in full.
TEST(VoiceUpdatesTest, EveryTaskOutcomeHasItsResult) {
  using From = voice_host::TaskOutcome;
  using To = dovek_voice::outcome::TaskOutcome;
  const struct {
    From from;
    To to;
  } cases[] = {
      {{From::Kind::Answer, "All tests pass."}, {To::Kind::Answer, "All tests pass."}},
      {{From::Kind::Notice, "The full answer is in the terminal."},
       {To::Kind::AnswerDisplayed, "The full answer is in the terminal."}},
      {{From::Kind::NoAnswer, "The work ended without an answer."},
       {To::Kind::Failed, "The work ended without an answer."}},
      {{From::Kind::Silent, std::nullopt}, {To::Kind::Stopped, ""}},
  };
  // The kind is printed as its number on a mismatch, to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(task_result(c.from), c.to) << static_cast<int>(c.from.kind);
}

// Events come out as updates in order through the call's forwarder until the events end, and an
// interface that went away closes the events.
TEST(VoiceUpdatesTest, ForwardsInOrderUntilEitherSideCloses) {
  dovek_async::Runtime runtime(1, 1);
  auto events = std::make_shared<dovek_async::Queue<call::VoiceEvent>>(runtime.executor(), 64);
  std::vector<call::VoiceEvent> script{call::Levels{3, 4, true}, call::TaskRequested{"t1", "fix it"},
                                       call::Ended{{K::ClientEnded, ""}}};
  for (auto& e : script) ASSERT_EQ(events->try_send(e), dovek_async::TrySend::Sent);
  // Lets the forwarder return after the third event instead of waiting for more.
  events->finish();
  std::vector<VoiceUpdate> got;
  CallEvents to_updates = [&got](call::VoiceEvent e) {
    // The event was passed by value, so its strings can be moved into the update.
    got.push_back(update_of(std::move(e)));
    return true;
  };
  dovek_async::spawn(runtime.executor(), forward_events(events, to_updates)).wait();
  // Fatal, because the lines below index all three updates.
  ASSERT_EQ(got.size(), 3u);
  auto* levels = std::get_if<VoiceUpdate::Levels>(&got[0].value);
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->input, 3);
  EXPECT_TRUE(levels->speaking);
  auto* task_requested = std::get_if<VoiceUpdate::TaskRequested>(&got[1].value);
  ASSERT_TRUE(task_requested);
  EXPECT_EQ(task_requested->request, "fix it");
  auto* ended = std::get_if<VoiceUpdate::Ended>(&got[2].value);
  ASSERT_TRUE(ended);
  // The script's cause is ClientEnded, so the update has no sentence, as in the first table.
  EXPECT_FALSE(ended->text);

  auto more = std::make_shared<dovek_async::Queue<call::VoiceEvent>>(runtime.executor(), 64);
  call::VoiceEvent ready = call::Ready{};
  ASSERT_EQ(more->try_send(ready), dovek_async::TrySend::Sent);
  CallEvents gone = [](call::VoiceEvent) { return false; };
  dovek_async::spawn(runtime.executor(), forward_events(more, gone)).wait();
  // The queue has room for 64 events and was never finished here, so Closed can only come from the
  // sink's refusal.
  EXPECT_EQ(more->try_send(ready), dovek_async::TrySend::Closed);
}

}  // namespace
}  // namespace dovek_chat::app::voice
