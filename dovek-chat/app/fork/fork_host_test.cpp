#include "dovek-chat/app/fork/fork_host.h"

#include <gtest/gtest.h>

#include "dovek-chat/session/session_testing.h"

namespace dovek_chat::app::fork {
namespace {

TEST(ForkHost, AForkThatCouldNotBeOpenedNamesItsCheckout) {
  EXPECT_EQ(not_opened_line("s-9", "The Dovek server could not open that session.", std::nullopt),
            "Fork s-9 was saved but could not be opened: The Dovek server could not open that session.");
  EXPECT_EQ(not_opened_line("s-9", "gone", std::string("/w/fork")),
            "Fork s-9 was saved but could not be opened: gone. Checkout retained at /w/fork");
}

// A turn another client started holds the fork back as the session's own turn does, whether it is
// followed now or waits to be shown.
TEST(ForkHost, WatchedWorkHoldsAForkBack) {
  dovek_chat::session::session_testing::Harness h;
  const composer::InputArea input({.records_history = false});
  watched::Watch idle;
  EXPECT_FALSE(busy(input, idle, *h.session));
  watched::Watch waiting;
  waiting.suspend(watched::Watching{.turn_id = "turn-9", .cause = {}, .queued = {}});
  EXPECT_TRUE(busy(input, waiting, *h.session));
  watched::Watch followed;
  followed.follow("turn-9");
  EXPECT_TRUE(busy(input, followed, *h.session));
  h.session->set_turn_running(true);
  EXPECT_TRUE(busy(input, idle, *h.session));
}

}  // namespace
}  // namespace dovek_chat::app::fork
