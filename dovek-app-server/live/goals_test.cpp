#include "dovek-app-server/live/goals.h"

#include <gtest/gtest.h>

namespace dovek_app_server::live::goals {
namespace {

namespace v1 = dovek_protocol::v1;

// The goal after the change as "objective/status/tokens used", "none", or the refusal's text.
std::string previewed(std::optional<v1::Goal> goal, const GoalChange& change) {
  auto r = preview(goal, change);
  if (!r) return r.error().to_string();
  if (!goal) return "none";
  return goal->objective + "/" + std::to_string(v1::number(goal->status)) + "/" + std::to_string(goal->tokens_used);
}

// A change asked for during a turn is checked against the published goal, and answered with the
// goal as it will be once the turn has ended.
TEST(GoalPreviewTest, ChecksAndAppliesTheChangeToThePublishedGoal) {
  const std::optional<v1::Goal> none;
  const std::optional<v1::Goal> paused =
      v1::Goal{.objective = "old", .status = v1::GoalStatus::Paused, .tokens_used = 40};
  const std::string longest(4000, 'x');
  struct Row {
    const char* name;
    std::optional<v1::Goal> before;
    GoalChange change;
    std::string after;
  };
  const Row rows[] = {
      {"set", paused, Set{.objective = "  new  ", .token_budget = 9}, "new/1/0"},
      {"set of exactly the longest objective", none, Set{.objective = " " + longest + "\n", .token_budget = {}},
       longest + "/1/0"},
      {"set one character over", none, Set{.objective = longest + "y", .token_budget = {}},
       "goal objective is too long (4001 chars; max 4000)"},
      {"set of white space", none, Set{.objective = " \t ", .token_budget = {}}, "goal objective must be non-empty"},
      {"zero budget before the objective", none, Set{.objective = "", .token_budget = 0},
       "goal token budget must be positive"},
      {"pause without a goal", none, Pause{}, "no goal is set"},
      {"resume", paused, Resume{}, "old/1/40"},
      {"resume without a goal", none, Resume{}, "no goal is set"},
      {"clear without a goal", none, Clear{}, "none"},
      {"clear", paused, Clear{}, "none"},
      {"edit keeps status and usage", paused, Edit{" renamed "}, "renamed/2/40"},
      {"edit without a goal", none, Edit{"renamed"}, "no goal is set"},
      {"blank edit without a goal", none, Edit{" "}, "goal objective must be non-empty"},
  };
  for (const Row& row : rows) EXPECT_EQ(previewed(row.before, row.change), row.after) << row.name;
}

}  // namespace
}  // namespace dovek_app_server::live::goals
