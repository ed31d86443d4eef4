/*
 * Converts one wire goal per status code and checks the status name together with the copied
 * fields.
 */
#include "dovek-chat/app/goal/goal_host.h"

#include <gtest/gtest.h>

#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::goal {
namespace {

TEST(GoalView, StatusCodes) {
  // Codes 0 and 7 lie just outside the named range 1 to 6 and must give no view; a status added to
  // the table needs a row here and moves the upper bound.
  const std::pair<int32_t, std::optional<std::string>> cases[] = {
      {0, std::nullopt},    {1, "active"},         {2, "paused"},   {3, "blocked"},
      {4, "usage_limited"}, {5, "budget_limited"}, {6, "complete"}, {7, std::nullopt},
  };
  for (auto [code, want] : cases) {
    dovek_protocol::v1::Goal g{.objective = "ship it",
                               .status = dovek_protocol::v1::GoalStatus{code},
                               .token_budget = 500,
                               .tokens_used = 10,
                               .turns = 2,
                               .time_used_seconds = 30};
    auto view = GoalView::from_wire(g);
    // Stops the test on a mismatch, so `want` is known to hold a value once the view does.
    ASSERT_EQ(view.has_value(), want.has_value()) << code;
    if (!view) continue;
    EXPECT_EQ(view->status, *want);
    EXPECT_EQ(view->objective, "ship it");
    EXPECT_EQ(view->token_budget, 500u);
    EXPECT_EQ(view->tokens_used, 10u);
    EXPECT_EQ(view->turns, 2u);
    EXPECT_EQ(view->time_used_seconds, 30u);
  }
}

}  // namespace
}  // namespace dovek_chat::app::goal
