/*
 * Checks two separate things: when a wrapped tool call resolves to its inner tool, and how goals
 * are named and created. The first test is a table that parses each arguments text, resolves the
 * call and compares both halves of the result.
 */
#include <gtest/gtest.h>

#include "formats/record.h"
#include "session-store/format/conversation.h"
#include "session-store/goal.h"

namespace dovek_session_store::format {
namespace {

// The first row is the one that unwraps. Each later row breaks a single condition, and there the
// outer name and the whole arguments object must come back unchanged.
TEST(EffectiveCall, InnerToolOnlyWhenWellFormed) {
  struct Case {
    std::string name;
    std::string arguments;
    std::string want_name;
    std::string want_arguments;
  };
  // One byte above the 1024 that effective_call() accepts for an inner name.
  std::string long_name(1025, 'n');
  const Case cases[] = {
      {"tool_call", R"({"arguments":{"path":"a"},"name":"read_file"})", "read_file", R"({"path":"a"})"},
      {"tool_call", R"({"arguments":{},"name":"tool_search"})", "tool_call",
       R"({"arguments":{},"name":"tool_search"})"},
      {"tool_call", R"({"arguments":{},"name":""})", "tool_call", R"({"arguments":{},"name":""})"},
      {"tool_call", R"({"arguments":{},"name":")" + long_name + R"("})", "tool_call",
       R"({"arguments":{},"name":")" + long_name + R"("})"},
      {"tool_call", R"({"arguments":{},"name":7})", "tool_call", R"({"arguments":{},"name":7})"},
      {"tool_call", R"({"arguments":[],"name":"read_file"})", "tool_call", R"({"arguments":[],"name":"read_file"})"},
      {"read_file", R"({"arguments":{},"name":"x"})", "read_file", R"({"arguments":{},"name":"x"})"},
  };
  for (const auto& c : cases) {
    PersistedToolCall call;
    call.name = c.name;
    call.arguments = dovek_formats::from_json<dovek_formats::json::Value>(c.arguments).value();
    // `args` refers into `call`, which lives until the end of this iteration.
    auto [name, args] = call.effective_call();
    EXPECT_EQ(name, c.want_name) << c.arguments;
    // Compared as JSON text, so the wanted strings must match in key order and spacing too.
    EXPECT_EQ(dovek_formats::to_json(args), c.want_arguments) << c.arguments;
  }
}

TEST(GoalStatusName, Names) {
  EXPECT_EQ(goal::goal_status_name(goal::GoalStatus::BudgetLimited), "budget_limited");
  EXPECT_EQ(goal::goal_status_name(goal::GoalStatus::UsageLimited), "usage_limited");
  auto a = goal::SessionGoal::create("x", 5, 77).value();
  auto b = goal::SessionGoal::create("x", 5, 77).value();
  // Both goals come from equal arguments, so the id can't be derived from those alone.
  EXPECT_NE(a.goal_id, b.goal_id);
  EXPECT_EQ(a.created_at, 77);
  EXPECT_EQ(a.updated_at, 77);
}

}  // namespace
}  // namespace dovek_session_store::format
