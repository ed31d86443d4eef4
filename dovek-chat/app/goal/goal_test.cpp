/*
 * Checks both ends of the goal feature's text: how a typed argument is parsed, and how a goal from
 * the server is turned into lines for the screen. The first test feeds a table of arguments to the
 * parser and compares each whole result, error text included. The second builds a wire goal,
 * converts it with from_wire and reads the lines back without styles, then walks the status codes
 * to find where the conversion refuses one.
 */
#include "dovek-chat/app/goal/goal.h"

#include "dovek-protocol/v1/dovek.pb.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::goal {
namespace {

using Kind = GoalArg::Kind;
using dovek_tui::custom_terminal::buffer::Line;

std::string text_of(const Line& line) {
  std::string s;
  for (const auto& span : line.spans) s += span.text;
  return s;
}

TEST(GoalArgs, Table) {
  // Comparing against the full unexpected value means a refused argument must return this exact
  // text, not just any error.
  const std::expected<GoalArg, std::string> usage = std::unexpected(std::string(kGoalUsage));
  struct Case {
    std::string text;
    std::expected<GoalArg, std::string> want;
  };
  // A bare pause, resume or clear is an action, but further words make the whole text an
  // objective; edit takes the rest as its objective. Outer white space goes and inner stays. A
  // budget is digits with at most one plus sign, from 1 up to 18446744073709551615, so the next
  // number up gives the usage text.
  const Case cases[] = {
      {"", GoalArg{.kind = Kind::Show}},
      {"  \t ", GoalArg{.kind = Kind::Show}},
      {"pause", GoalArg{.kind = Kind::Pause}},
      {" resume ", GoalArg{.kind = Kind::Resume}},
      {"clear", GoalArg{.kind = Kind::Clear}},
      {"pause the deploy", GoalArg{.kind = Kind::Set, .objective = "pause the deploy"}},
      {"clear  the cache ", GoalArg{.kind = Kind::Set, .objective = "clear  the cache"}},
      {"edit", GoalArg{.kind = Kind::Edit, .objective = ""}},
      {"edit  ship v2 ", GoalArg{.kind = Kind::Edit, .objective = "ship v2"}},
      {"Ship the release", GoalArg{.kind = Kind::Set, .objective = "Ship the release"}},
      {"--tokens +500 fix the tests",
       GoalArg{.kind = Kind::SetWithBudget, .objective = "fix the tests", .token_budget = 500}},
      {"--tokens 18446744073709551615 x",
       GoalArg{.kind = Kind::SetWithBudget, .objective = "x", .token_budget = 18446744073709551615ull}},
      {"--tokens 18446744073709551616 x", usage},
      {"--tokens 0 x", usage},
      {"--tokens -5 x", usage},
      {"--tokens + x", usage},
      {"--tokens ++5 x", usage},
      {"--tokens 5k x", usage},
      {"--tokens 500", usage},
      {"--tokens", usage},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_goal_arg(c.text), c.want) << c.text;
}

TEST(GoalView, LabelsAndLines) {
  dovek_protocol::v1::Goal g;
  g.objective = "ship it";
  g.status = dovek_protocol::v1::GoalStatus::BudgetLimited;
  g.turns = 3;
  g.time_used_seconds = 42;
  g.tokens_used = 150;
  g.token_budget = 2000;
  auto view = GoalView::from_wire(g);
  ASSERT_TRUE(view);
  std::vector<std::string> lines;
  for (const auto& l : summary_lines(view)) lines.push_back(text_of(l));
  EXPECT_EQ(lines, (std::vector<std::string>{"goal: budget_limited", "objective: ship it", "turns: 3", "elapsed: 42s",
                                             "tokens: 150/2000"}));
  // Without a budget the slash and limit vanish: "tokens: 150/2000" becomes "tokens: 150".
  view->token_budget.reset();
  EXPECT_EQ(text_of(summary_lines(view).back()), "tokens: 150");
  EXPECT_EQ(text_of(goal_status_line(*view)), "goal: budget_limited");
  auto set = goal_set_line(*view);
  ASSERT_EQ(set.spans.size(), 2u);
  EXPECT_EQ(set.spans[0].text, "goal");
  EXPECT_EQ(set.spans[0].style.add, dovek_tui::custom_terminal::buffer::modifier::kBold);
  EXPECT_EQ(set.spans[1].text, " set: ship it");

  const char* labels[] = {"active", "paused", "blocked", "usage_limited", "budget_limited", "complete"};
  // Codes 0 and 7 lie just outside the known 1 to 6 and must give no view. The labels start at
  // code 1, hence s - 1: code 5 reads labels[4], "budget_limited".
  for (int32_t s = 0; s <= 7; ++s) {
    g.status = dovek_protocol::v1::GoalStatus{s};
    auto v = GoalView::from_wire(g);
    if (s < 1 || s > 6) {
      EXPECT_FALSE(v) << s;
      EXPECT_EQ(text_of(summary_lines(v).front()), "(no goal set)");
    } else {
      ASSERT_TRUE(v) << s;
      EXPECT_EQ(v->status, labels[s - 1]);
    }
  }
}

}  // namespace
}  // namespace dovek_chat::app::goal
