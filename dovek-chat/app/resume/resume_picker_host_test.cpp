#include "dovek-chat/app/resume/resume_picker_host.h"

#include <gtest/gtest.h>

#include "dovek-chat/session/session_testing.h"

namespace dovek_chat::app::resume::resume_picker_host {
namespace {

// A turn another client started holds the move back as the session's own turn does, whether it is
// followed now or waits to be shown.
TEST(ResumeHost, WatchedWorkHoldsTheMoveBack) {
  dovek_chat::session::session_testing::Harness h;
  watched::Watch idle;
  EXPECT_FALSE(busy(idle, *h.session));
  watched::Watch waiting;
  waiting.suspend(watched::Watching{.turn_id = "turn-9", .cause = {}, .queued = {}});
  EXPECT_TRUE(busy(waiting, *h.session));
  watched::Watch followed;
  followed.follow("turn-9");
  EXPECT_TRUE(busy(followed, *h.session));
  h.session->set_turn_running(true);
  EXPECT_TRUE(busy(idle, *h.session));
}

}  // namespace
}  // namespace dovek_chat::app::resume::resume_picker_host
