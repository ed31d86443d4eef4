/*
 * Checks a voice service from its start to its events and commands, with no voice process behind
 * it. A start is run to its end on the test's runtime, then the fake helper plays the other side:
 * it sends events into the sink the service built and logs the commands the call's handle gives.
 */
#include "dovek-chat/app/voice/voice_service.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/voice/voice_helper_testing.h"

namespace dovek_chat::app::voice::voice_service {
namespace {

using dovek_tui::voice::VoiceUpdate;
namespace call = dovek_voice::call;

struct VoiceServiceTest : ::testing::Test {
  dovek_async::Runtime rt{2, 2};
  testing_voice::FakeVoiceHelper helper;
  testing_voice::SignedInVoice signed_in{helper, rt.blocking_executor()};

  std::expected<call::VoiceCall, std::string> start(const VoiceService& service, VoiceEvents events = {}) {
    std::optional<std::expected<call::VoiceCall, std::string>> r;
    dovek_async::block_on(rt.executor(), dovek_async::into(service.start(std::move(events)), r));
    return std::move(*r);
  }
};

// Without the account's tokens there is no call; with them, this build has no voice helper.
TEST_F(VoiceServiceTest, ACallNeedsALoginAndTheVoiceHelper) {
  // The null refresher ends the start before the starter is reached.
  const VoiceService signed_out(std::make_shared<const dovek_config::Config>(), nullptr, nullptr, {});
  auto none = start(signed_out);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Voice needs you to sign in: run /login, then /voice again.");

  // No starter is passed, so the default one answers. The helper's path comes from the test
  // environment and is not checked for existence, so the start gets as far as that starter and
  // fails there.
  const VoiceService built_in(std::make_shared<const dovek_config::Config>(), signed_in.refresher, signed_in.account,
                              signed_in.env);
  auto off = start(built_in);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Voice is not installed with this copy of velmora.");
  // Neither service was given the fake's starter, so a "start" here would mean a call went to the
  // wrong place.
  EXPECT_TRUE(helper.log().empty());
}

// The helper's events reach the interface as its updates, in order; its commands reach the helper.
TEST_F(VoiceServiceTest, TheHelpersEventsComeOutAsUpdates) {
  std::vector<VoiceUpdate> updates;
  auto running = start(*signed_in.service, [&](VoiceUpdate u) {
    updates.push_back(std::move(u));
    return true;
  });
  ASSERT_TRUE(running) << running.error();
  // The fake calls the sink directly on this thread, so the updates are complete when send returns
  // and need no waiting.
  helper.send(call::UserTranscript{"run the tests"});
  helper.send(call::TaskRequested{.task_id = "t1", .request = "fix it"});
  helper.send(call::Ended{{call::EndCause::Kind::ConnectionLost, ""}});
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(std::get<VoiceUpdate::UserTranscript>(updates[0].value).text, "run the tests");
  EXPECT_EQ(std::get<VoiceUpdate::TaskRequested>(updates[1].value).task_id, "t1");
  EXPECT_EQ(std::get<VoiceUpdate::Ended>(updates[2].value).text, "Voice ended: the connection was lost.");
  running->mute(true);
  running->stop();
  EXPECT_EQ(helper.log(), (std::vector<std::string>{"start", "mute", "stop"}));
}

}  // namespace
}  // namespace dovek_chat::app::voice::voice_service
