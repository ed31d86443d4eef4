/*
 * Tests the two pure steps around the server call: building the request from a parsed argument,
 * and choosing the line for a reply. The first test runs real argument text through the parser and
 * then goal_request, so it covers the two together. The second makes replies by hand and needs no
 * server or terminal.
 */
#include "dovek-chat/app/goal/run.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::goal {
namespace {

namespace v1 = dovek_protocol::v1;
using K = GoalArg::Kind;

std::string text_of(const dovek_tui::custom_terminal::buffer::Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

TEST(GoalRequest, CarriesTheParsedAction) {
  struct Case {
    std::string arg;
    uint32_t action;
    std::string objective;
    // An absent budget is kept apart from a number: plain "ship it" must send none, while
    // "--tokens +500 ship it" must send 500.
    std::optional<int64_t> budget;
  };
  const Case cases[] = {
      {"ship it", v1::ThreadGoalRequest::kSet, "ship it", std::nullopt},
      {"--tokens +500 ship it", v1::ThreadGoalRequest::kSet, "ship it", 500},
      {"pause", v1::ThreadGoalRequest::kPause, "", std::nullopt},
      {"pause the parser", v1::ThreadGoalRequest::kSet, "pause the parser", std::nullopt},
      {"resume", v1::ThreadGoalRequest::kResume, "", std::nullopt},
      {"clear", v1::ThreadGoalRequest::kClear, "", std::nullopt},
      {"edit", v1::ThreadGoalRequest::kEditObjective, "", std::nullopt},
      {"edit  a new aim ", v1::ThreadGoalRequest::kEditObjective, "a new aim", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto arg = parse_goal_arg(c.arg);
    ASSERT_TRUE(arg);
    auto request = goal_request("thread-7", *arg);
    const auto* goal = request.thread_goal_request();
    ASSERT_NE(goal, nullptr);
    EXPECT_EQ(goal->thread_id, "thread-7");
    // This check fixes which action was chosen. The two blocks below run only when their action is
    // present, so without it a wrong action could skip them unnoticed.
    EXPECT_EQ(goal->action.number(), c.action);
    if (const auto* set = goal->set()) {
      EXPECT_EQ(set->objective, c.objective);
      EXPECT_EQ(set->token_budget, c.budget);
    }
    if (const auto* edit = goal->edit_objective()) {
      EXPECT_EQ(*edit, c.objective);
    }
  }
}

TEST(GoalReplyLine, SaysWhatTheServerDid) {
  // Builds a settings reply in each case; passing nullopt gives settings that hold no goal, which
  // differs from a reply without settings.
  auto with_goal = [](std::optional<v1::Goal> goal) {
    v1::Response r;
    r.set_thread_settings().goal = std::move(goal);
    return std::expected<v1::Response, dovek_client::ClientError>(std::move(r));
  };
  v1::Goal active{.objective = "ship it",
                  .status = v1::GoalStatus::Active,
                  .token_budget = {},
                  .tokens_used = 0,
                  .turns = 0,
                  .time_used_seconds = 0};
  v1::Goal unknown = active;
  // Code 9 is not a known status, so from_wire gives no view and the line says the goal was not
  // reported, even though the reply holds one.
  unknown.status = v1::GoalStatus{9};
  v1::Goal paused = active;
  paused.status = v1::GoalStatus::Paused;
  // A successful reply of another kind, where thread_settings() is null. It must read as "not
  // changed" for Clear as well, which shows that the reply's kind is checked before the kind of
  // command.
  v1::Response accepted;
  accepted.set_accepted().accepted = true;
  struct Case {
    const char* name;
    K kind;
    std::expected<v1::Response, dovek_client::ClientError> reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"set", K::Set, with_goal(active), "goal set: ship it"},
      {"edit", K::Edit, with_goal(active), "goal set: ship it"},
      {"pause", K::Pause, with_goal(paused), "goal: paused"},
      {"resume", K::Resume, with_goal(active), "goal: active"},
      {"clear", K::Clear, with_goal(std::nullopt), "(goal cleared)"},
      {"no goal in the reply", K::Set, with_goal(std::nullopt), std::string(kGoalNotReported)},
      {"a status this program does not know", K::Pause, with_goal(unknown), std::string(kGoalNotReported)},
      {"another reply", K::Set, accepted, std::string(kGoalNotChanged)},
      {"another reply to clear", K::Clear, accepted, std::string(kGoalNotChanged)},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(reply_line(c.kind, c.reply)), c.want) << c.name;
}

}  // namespace
}  // namespace dovek_chat::app::goal
