/*
 * Runs the /voice command against a real App whose terminal discards its output, with a fake
 * helper in place of the voice process. Each command is run to its end and then judged by two
 * traces: the lines it added to the transcript and the commands the helper has logged. The fixture
 * keeps one App and one helper for a whole test, so a call started by one command is still there
 * for the next.
 */
#include "dovek-chat/app/voice/voice_host.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/voice/voice_helper_testing.h"

namespace dovek_chat::app::voice::voice_host {
namespace {

using hosting::testing_host::text_of;

struct VoiceHostTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  hosting::testing_host::NullOutput null{};
  int null_fd = null.fd;
  Terminal term = Terminal::fixed(null_fd, {.width = 60, .height = 20});
  std::unique_ptr<App> app;
  testing_voice::FakeVoiceHelper helper;
  testing_voice::SignedInVoice signed_in{helper, rt.blocking_executor()};

  VoiceHostTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  }
  // The App is declared before the helper and the signed-in service, so plain member destruction
  // would take those down first. Resetting it here ends it while they still exist.
  ~VoiceHostTest() override { app.reset(); }
  // The lines the command committed.
  std::vector<std::string> voice(std::string_view arg) {
    // Lines from earlier commands stay in the transcript; counting them first lets only this
    // command's lines be returned.
    const size_t before = app->conversation().transcript().lines.size();
    std::optional<IoResult> r;
    dovek_async::block_on(rt.executor(),
                          dovek_async::into(run(app->voice(), *app, app->events_tx, term, arg, *signed_in.service), r));
    EXPECT_TRUE(r && *r);
    std::vector<std::string> out;
    for (size_t i = before; i < app->conversation().transcript().lines.size(); ++i)
      if (auto t = text_of(app->conversation().transcript().lines[i]); !t.empty()) out.push_back(t);
    return out;
  }
};

TEST_F(VoiceHostTest, ArgumentsWithAndWithoutACall) {
  using V = std::vector<std::string>;
  // Steps in order: the argument, the lines committed, the calls' log after it.
  struct Step {
    std::string arg;
    V lines;
    V log;
  };
  // The log is never cleared, so each step expects the whole history. An empty argument starts a
  // call when none runs and stops the running one, hence "start" at the fourth step and "stop" at
  // the eighth.
  const Step steps[] = {
      {"stop", {std::string(kVoiceNotOn)}, {}},
      {"mute", {std::string(kVoiceNotOn)}, {}},
      {"loud", {std::string(kUsage)}, {}},
      {"", {}, {"start"}},
      {" mute ", {}, {"start", "mute"}},
      {"mute", {}, {"start", "mute", "unmute"}},
      {"loud", {std::string(kUsage)}, {"start", "mute", "unmute"}},
      {"", {std::string(kVoiceOff)}, {"start", "mute", "unmute", "stop"}},
      {"", {}, {"start", "mute", "unmute", "stop", "start"}},
      {"stop", {std::string(kVoiceOff)}, {"start", "mute", "unmute", "stop", "start", "stop"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(voice(s.arg), s.lines) << "/voice " << s.arg;
    EXPECT_EQ(helper.log(), s.log) << "/voice " << s.arg;
  }
  EXPECT_FALSE(app->voice().call());
}

TEST_F(VoiceHostTest, ACallThatCannotStartShowsWhyAndKeepsNoCall) {
  helper.refusal = testing_voice::FakeVoiceHelper::Failure::NotInstalled;
  // The count is shared by the whole process, so the test compares with the value read here and
  // not with zero. A number is taken only after a successful start: the refusal leaves the count
  // alone and the next call gets calls + 1.
  const uint64_t calls = VOICE_CALLS.load();
  EXPECT_EQ(voice(""), std::vector<std::string>{"Voice is not installed with this copy of velmora."});
  EXPECT_FALSE(app->voice().call());
  EXPECT_EQ(VOICE_CALLS.load(), calls);
  helper.refusal.reset();
  EXPECT_TRUE(voice("").empty());
  ASSERT_TRUE(app->voice().call());
  EXPECT_EQ(app->voice().call()->number, calls + 1);
}

}  // namespace
}  // namespace dovek_chat::app::voice::voice_host
