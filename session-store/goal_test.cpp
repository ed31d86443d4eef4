/*
 * Pins the JSON form of the goal records and the defaults of a new goal. The writing tests compare
 * exact bytes, the reading tests cover the alternative forms that are accepted, and the error
 * tests compare whole messages. Transcripts hold these forms, so a failure here can mean that
 * stored lines no longer read the same. The last test covers `SessionGoal::create` apart from any
 * JSON.
 */
#include "session-store/goal.h"

#include <gtest/gtest.h>

#include "formats/uuid.h"
#include "session-store/records/record_testing.h"

namespace dovek_session_store::goal {
namespace {

using record_testing::data_error;
using record_testing::ErrorCase;
using record_testing::expect_data_round_trip;
using record_testing::read_data;

// Expected strings fix the key order as well as the values, so reordering a description fails here
// even though the result would be equal JSON.
TEST(GoalRecords, WriteEachKindInItsExactForm) {
  SessionGoal g{.goal_id = "g1",
                .objective = "Ship it",
                .status = GoalStatus::Active,
                .token_budget = std::nullopt,
                .tokens_used = 0,
                .time_used_seconds = 0,
                .turns = 0,
                .created_at = -5,
                .updated_at = 10};
  // An empty budget leaves no `token_budget` key at all, and the negative `created_at` shows that
  // times are signed.
  EXPECT_EQ(dovek_formats::to_json(GoalSetItem{g}),
            R"({"goal":{"goal_id":"g1","objective":"Ship it","status":"active","tokens_used":0,)"
            R"("time_used_seconds":0,"turns":0,"created_at":-5,"updated_at":10}})");
  // A budget of zero is a value, not an absence, so the key must now appear as `"token_budget":0`.
  g.token_budget = 0;
  g.status = GoalStatus::BudgetLimited;
  EXPECT_EQ(dovek_formats::to_json(g),
            R"({"goal_id":"g1","objective":"Ship it","status":"budget_limited","token_budget":0,"tokens_used":0,)"
            R"("time_used_seconds":0,"turns":0,"created_at":-5,"updated_at":10})");
  EXPECT_EQ(dovek_formats::to_json(GoalStatusItem{"g1", GoalStatus::Paused}), R"({"goal_id":"g1","status":"paused"})");
  EXPECT_EQ(dovek_formats::to_json(GoalUsageItem{{"g1", 12, 3, true}}),
            R"({"delta":{"goal_id":"g1","tokens":12,"elapsed_seconds":3,"counted_turn":true}})");
  EXPECT_EQ(dovek_formats::to_json(GoalClearItem{"g1"}), R"({"goal_id":"g1"})");
  // The input holds a real newline, while the raw string on the right holds a backslash and an
  // `n`: the writer must escape it, which keeps the record on one line.
  EXPECT_EQ(dovek_formats::to_json(GoalTurnItem{"line one\nline two"}), R"({"text":"line one\nline two"})");
}

// The inputs are already in the written form, with keys in description order and no spaces, since
// the output has to match them byte for byte.
TEST(GoalRecords, RoundTripToTheSameBytes) {
  // The numbers are the largest `uint64_t` and the smallest and largest `int64_t`, which would
  // lose digits if they passed through a floating-point value.
  expect_data_round_trip<GoalSetItem>(
      R"({"goal":{"goal_id":"g","objective":"o","status":"complete","token_budget":18446744073709551615,)"
      R"("tokens_used":1,"time_used_seconds":2,"turns":3,"created_at":-9223372036854775808,)"
      R"("updated_at":9223372036854775807}})");
  // An empty `goal_id` is accepted, because the codec checks the type of the identifier and not
  // its form.
  expect_data_round_trip<GoalStatusItem>(R"({"goal_id":"","status":"usage_limited"})");
  expect_data_round_trip<GoalUsageItem>(
      R"({"delta":{"goal_id":"g","tokens":0,"elapsed_seconds":0,"counted_turn":false}})");
  expect_data_round_trip<GoalTurnItem>(R"({"text":"tab\there \"quoted\" \u0001"})");
}

TEST(GoalRecords, AcceptedAlternativeForms) {
  // A status may be a bare name or a map with the name as its single key, whose value is null or
  // an empty map. All three forms must give the same status.
  for (std::string_view status : {R"("paused")", R"({"paused":null})", R"({"paused":{}})"}) {
    // The status stands before the identifier and an unknown key follows, so this also shows that
    // key order is free and extra keys are skipped.
    auto r = read_data<GoalStatusItem>(R"({"status":)" + std::string(status) + R"(,"goal_id":"g","extra":[1]})");
    ASSERT_TRUE(r) << status << ": " << r.error().to_string();
    EXPECT_EQ(r->status, GoalStatus::Paused);
  }
  // A nested record may be an array in description order. Null has to hold the place of the empty
  // budget, or the numbers after it would shift by one member.
  auto arr = read_data<GoalSetItem>(R"({"goal":["g","o","blocked",null,1,2,3,4,5]})");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->goal, (SessionGoal{.goal_id = "g",
                                    .objective = "o",
                                    .status = GoalStatus::Blocked,
                                    .token_budget = std::nullopt,
                                    .tokens_used = 1,
                                    .time_used_seconds = 2,
                                    .turns = 3,
                                    .created_at = 4,
                                    .updated_at = 5}));
  // A null budget reads like a missing one, and unknown keys are ignored inside the nested goal
  // too.
  auto null_budget = read_data<GoalSetItem>(
      R"({"goal":{"goal_id":"g","objective":"o","status":"active","token_budget":null,"tokens_used":0,)"
      R"("time_used_seconds":0,"turns":0,"created_at":0,"updated_at":0,"unknown":{"x":1}}})");
  ASSERT_TRUE(null_budget) << null_budget.error().to_string();
  EXPECT_FALSE(null_budget->goal.token_budget.has_value());
}

// The messages are part of what is tested, down to the list of known names. Names are
// case-sensitive, so `Paused` is unknown, and a map form needs exactly one key: none and two give
// the same error.
TEST(GoalRecords, StatusErrors) {
  const ErrorCase cases[] = {
      {R"([])", "invalid type: sequence, expected struct variant SessionItem::GoalStatus"},
      {R"({"status":"paused"})", "missing field `goal_id`"},
      {R"({"goal_id":"g"})", "missing field `status`"},
      {R"({"goal_id":"g","goal_id":"h","status":"paused"})", "duplicate field `goal_id`"},
      {R"({"goal_id":"g","status":"Paused"})",
       "unknown variant `Paused`, expected one of `active`, `paused`, `blocked`, `usage_limited`, `budget_limited`, "
       "`complete`"},
      {R"({"goal_id":"g","status":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"goal_id":"g","status":null})", "invalid type: null, expected string or map"},
      {R"({"goal_id":"g","status":{"paused":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"goal_id":"g","status":{}})", "invalid value: map, expected map with a single key"},
      {R"({"goal_id":"g","status":{"paused":null,"active":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"goal_id":5,"status":"paused"})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<GoalStatusItem>(c.input), c.message) << c.input;
}

// The short arrays show how positions are counted. With three elements the missing fourth is the
// optional budget, which reads as empty, so the failure comes at the next one and reports length
// 4. With two elements the required status is missing, so it reports length 2. When several keys
// are missing, the first in description order is named: `tokens_used` here, although `turns` is
// absent as well.
TEST(GoalRecords, SetErrors) {
  const ErrorCase cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct variant SessionItem::GoalSet"},
      {R"({})", "missing field `goal`"},
      {R"({"goal":{}})", "missing field `goal_id`"},
      {R"({"goal":null})", "invalid type: null, expected struct SessionGoal"},
      {R"({"goal":["g","o","active"]})", "invalid length 4, expected struct SessionGoal with 9 elements"},
      {R"({"goal":["g","o"]})", "invalid length 2, expected struct SessionGoal with 9 elements"},
      {R"({"goal":["g","o","active",null,1,2,3,4,5,6]})", "invalid length 10, expected 9 elements in sequence"},
      {R"({"goal":{"goal_id":"g","objective":"o","objective":"p"}})", "duplicate field `objective`"},
      {R"({"goal":{"goal_id":"g","objective":"o","status":"active","time_used_seconds":0,"created_at":0,"updated_at":0}})",
       "missing field `tokens_used`"},
      {R"({"goal":["g","o","active",-1,0,0,0,0,0]})", "invalid value: integer `-1`, expected u64"},
      {R"({"goal":["g","o","active",null,1.5,0,0,0,0]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"goal":["g","o","active",null,0,0,0,9223372036854775808,0]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"goal":["g","o","active",null,0,0,0,0,"0"]})", "invalid type: string \"0\", expected i64"},
  };
  // Printing the input with a failure tells which case of the table broke.
  for (const auto& c : cases) EXPECT_EQ(data_error<GoalSetItem>(c.input), c.message) << c.input;
}

// A boolean does not accept the number 1, and a negative count is refused rather than wrapped into
// a large unsigned value.
TEST(GoalRecords, UsageClearAndTurnErrors) {
  const ErrorCase usage[] = {
      {R"({"delta":{"goal_id":"g","tokens":1,"elapsed_seconds":1,"counted_turn":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"delta":"x"})", "invalid type: string \"x\", expected struct GoalUsageDelta"},
      {R"({"delta":["g",1,2]})", "invalid length 3, expected struct GoalUsageDelta with 4 elements"},
      {R"({"delta":{"goal_id":"g","tokens":-3,"elapsed_seconds":1,"counted_turn":true}})",
       "invalid value: integer `-3`, expected u64"},
  };
  for (const auto& c : usage) EXPECT_EQ(data_error<GoalUsageItem>(c.input), c.message) << c.input;
  // The array form belongs to nested records only; at the top level of an item it is an error.
  EXPECT_EQ(data_error<GoalClearItem>(R"(["g"])"),
            "invalid type: sequence, expected struct variant SessionItem::GoalClear");
  EXPECT_EQ(data_error<GoalTurnItem>(R"({"text":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(data_error<GoalTurnItem>(R"({})"), "missing field `text`");
}

TEST(SessionGoalCreate, NewGoalIsActiveWithARandomIdentifier) {
  auto a = SessionGoal::create("Write the docs", 5000, 1700000000);
  auto b = SessionGoal::create("Write the docs", std::nullopt, 1700000000);
  // Both results must hold a goal before the lines below dereference them, so this has to stop the
  // test.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(dovek_formats::is_canonical_uuid(a->goal_id)) << a->goal_id;
  // Index 14 opens the third group of the identifier (8 digits, a hyphen, 4 digits, a hyphen),
  // where a version 4 UUID carries its version.
  EXPECT_EQ(a->goal_id[14], '4');
  // The same objective and time give different identifiers, so neither is what the identifier is
  // made from.
  EXPECT_NE(a->goal_id, b->goal_id);
  // The random identifier is copied from the result itself, which leaves this comparison to check
  // the other members.
  EXPECT_EQ(*a, (SessionGoal{.goal_id = a->goal_id,
                             .objective = "Write the docs",
                             .status = GoalStatus::Active,
                             .token_budget = 5000,
                             .tokens_used = 0,
                             .time_used_seconds = 0,
                             .turns = 0,
                             .created_at = 1700000000,
                             .updated_at = 1700000000}));
  EXPECT_FALSE(b->token_budget.has_value());
}

}  // namespace
}  // namespace dovek_session_store::goal
