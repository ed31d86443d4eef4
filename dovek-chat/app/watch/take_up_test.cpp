#include "dovek-chat/app/watch/take_up.h"

#include <gtest/gtest.h>

#include "dovek-chat/app/hosting/host_testing.h"

namespace dovek_chat::app::watch {
namespace {

namespace c = dovek_chat::app::event::cause;

TEST(WatchPlanMode, OnlyAMegaplanIsShownInPlanMode) {
  const struct {
    event::TurnCause cause;
    bool plan;
  } cases[] = {
      {c::CloudTaskResult{"t", c::CloudKind::Megaplan}, true},
      {c::CloudTaskResult{"t", c::CloudKind::Megareview}, false},
      {c::CloudTaskResult{"t", c::CloudKind::CloudTask}, false},
      {c::Goal{}, false},
      {c::Unknown{}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(shows_plan_mode(k.cause), k.plan) << k.cause.index();
}

using WatchInApp = hosting::testing_host::HostTest;

// Both of the App's event doors hold back what belongs to a watched turn not shown yet.
TEST_F(WatchInApp, EventsOfAWatchedTurnWaitUntilItIsShown) {
  for (const bool during_turn : {false, true}) {
    app->watch() = {};
    auto handle = [&](event::AppEvent e) {
      return during_turn ? app->handle_turn_app_event(std::move(e), term)
                         : app->handle_idle_app_event(std::move(e), term);
    };
    ASSERT_TRUE(handle(event::ForeignTurnStarted{"other", c::Goal{}}));
    ASSERT_TRUE(handle(event::ForeignTurn{"other", event::TurnEvent{"other", nullptr}}));
    ASSERT_TRUE(handle(event::ForeignTurn{"nobody", event::TurnEvent{"nobody", nullptr}}));
    const std::string notice = during_turn ? "passes during a turn" : "passes while idle";
    ASSERT_TRUE(handle(event::NoticeText{notice}));
    // An unwrapped model event is the own turn's while that turn runs; idle, the newest watched
    // turn's.
    ASSERT_TRUE(handle(event::TurnEvent{"own", nullptr}));
    ASSERT_EQ(app->watch().watched().size(), 1u) << during_turn;
    EXPECT_EQ(app->watch().watched()[0].queued.size(), during_turn ? 1u : 2u) << during_turn;
    EXPECT_TRUE(has_line(notice)) << during_turn;
  }
}

}  // namespace
}  // namespace dovek_chat::app::watch
