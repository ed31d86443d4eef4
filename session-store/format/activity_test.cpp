/*
 * Pins the JSON of the activity records in both directions: the exact text written, the looser
 * spellings that are accepted and then normalised, and the exact message for bad input. The
 * record_testing helpers do the reading, and tables pair an input with its expected message. A
 * change to a field name, its order or its default in the descriptions shows up here as a changed
 * string.
 */
#include "session-store/format/activity.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::format {
namespace {

using record_testing::data_error;
using record_testing::ErrorCase;
using record_testing::expect_data_round_trip;
using record_testing::read_data;

TEST(UserShellRecord, ExitCodeIsWrittenOnlyWhenThereIsOne) {
  // An exit code of 0 is a value and is written; only an empty optional drops the key.
  EXPECT_EQ(dovek_formats::to_json(UserShellExecution{"ls", "a\n", UserShellStatus::Completed, 0}),
            R"({"command":"ls","output":"a\n","status":"completed","exit_code":0})");
  EXPECT_EQ(dovek_formats::to_json(UserShellExecution{"sleep 9", "", UserShellStatus::TimedOut, std::nullopt}),
            R"({"command":"sleep 9","output":"","status":"timed_out"})");
  expect_data_round_trip<UserShellExecution>(R"({"command":"false","output":"","status":"failed","exit_code":-1})");
  // Three looser spellings give one result: a unit variant as a single-key map with null, an
  // explicit null exit code, and arrays of three or four elements. On rewrite they all become the
  // short object form without exit_code.
  for (std::string_view text : {R"({"command":"c","output":"o","status":{"timed_out":null},"exit_code":null})",
                                R"(["c","o","timed_out"])", R"(["c","o","timed_out",null])"}) {
    auto r = read_data<UserShellExecution>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(dovek_formats::to_json(*r), R"({"command":"c","output":"o","status":"timed_out"})");
  }
}

TEST(UserShellRecord, Errors) {
  // The first case holds two faults, and the status is reported because it comes first in the
  // input. 2147483648 is one above the int32_t maximum and -2147483649 one below the minimum. The
  // duplicate `command` is reported although `output` and `status` are missing too, so missing
  // fields are looked for after the object has been read. Two array elements are too few, since
  // three fields are required.
  const ErrorCase cases[] = {
      {R"({"command":"c","output":"o","status":"done","exit_code":2147483648})",
       "unknown variant `done`, expected one of `incomplete`, `completed`, `failed`, `cancelled`, `timed_out`"},
      {R"({"command":"c","output":"o","status":"failed","exit_code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"command":"c","output":"o","status":"failed","exit_code":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"command":"c","output":"o","status":"failed","exit_code":"1"})", "invalid type: string \"1\", expected i32"},
      {R"({"command":"c","status":"failed"})", "missing field `output`"},
      {R"({"command":"c","command":"d"})", "duplicate field `command`"},
      {R"(["c","o"])", "invalid length 2, expected struct UserShellExecution with 4 elements"},
      {R"(["c","o","failed",1,2])", "invalid length 5, expected 4 elements in sequence"},
      {"true", "invalid type: boolean `true`, expected struct UserShellExecution"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<UserShellExecution>(c.input), c.message) << c.input;
}

TEST(CredentialFillRecord, RoundTripAndErrors) {
  EXPECT_EQ(dovek_formats::to_json(CredentialFill{"call_1", "https://example.com", CredentialFillStatus::Filled, 2}),
            R"({"source_call_id":"call_1","origin":"https://example.com","status":"filled","filled_fields":2})");
  // 4294967295 is the largest uint32_t, and the empty source_call_id passes: the codec checks
  // types and ranges, not whether a text is filled.
  expect_data_round_trip<CredentialFill>(
      R"({"source_call_id":"","origin":"o","status":"pending","filled_fields":4294967295})");
  // One more than that maximum fails, as does -1. Null is refused for filled_fields because the
  // field is required, unlike the optional exit_code of a shell run.
  const ErrorCase cases[] = {
      {R"({"source_call_id":"c","origin":"o","status":"filled","filled_fields":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"source_call_id":"c","origin":"o","status":"filled","filled_fields":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"source_call_id":"c","origin":"o","status":"filled","filled_fields":null})",
       "invalid type: null, expected u32"},
      {R"({"source_call_id":"c","origin":"o","status":"done","filled_fields":1})",
       "unknown variant `done`, expected one of `pending`, `filled`, `failed`, `cancelled`"},
      {R"({"source_call_id":"c","origin":"o","status":"filled"})", "missing field `filled_fields`"},
      {R"(["c","o","filled"])", "invalid length 3, expected struct CredentialFill with 4 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<CredentialFill>(c.input), c.message) << c.input;
}

TEST(AutomationTurnRecord, ObjectOnly) {
  expect_data_round_trip<AutomationTurnItem>(R"({"automation_id":"nightly","text":"run the checks"})");
  // The positional array that a plain record accepts is refused here, because this type uses the
  // inline item codec. The message names the variant by kVariant, so renaming that constant
  // changes the error text.
  const ErrorCase cases[] = {
      {R"(["a","t"])", "invalid type: sequence, expected struct variant SessionItem::AutomationTurn"},
      {R"({"text":"t"})", "missing field `automation_id`"},
      {R"({"automation_id":"a"})", "missing field `text`"},
      {R"({"automation_id":"a","text":"t","text":"u"})", "duplicate field `text`"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<AutomationTurnItem>(c.input), c.message) << c.input;
}

TEST(TaskNotificationRecord, KindsAndErrors) {
  for (std::string_view kind : {"megaplan", "cloud_task", "megareview"}) {
    // The accepted spellings are the snake case names of the enumeration, and writing gives back
    // the same name that was read.
    expect_data_round_trip<TaskNotificationItem>(R"({"task_id":"t1","task":")" + std::string(kind) +
                                                 R"(","text":"done"})");
  }
  // Unknown keys such as `seen` are skipped, and a unit variant may also come as a map with an
  // empty object, `{"megaplan":{}}`.
  auto extra = read_data<TaskNotificationItem>(R"({"task_id":"t","task":{"megaplan":{}},"text":"x","seen":false})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(extra->task, TaskKind::Megaplan);
  // An enum is not read from its number: 2 would fit the index of the last kind, yet it is a type
  // error.
  const ErrorCase cases[] = {
      {R"({"task_id":"t","task":2,"text":"x"})", "invalid type: integer `2`, expected string or map"},
      {R"({"task_id":"t","task":"review","text":"x"})",
       "unknown variant `review`, expected one of `megaplan`, `cloud_task`, `megareview`"},
      {R"({"task_id":"t","text":"x"})", "missing field `task`"},
      {R"(null)", "invalid type: null, expected struct variant SessionItem::TaskNotification"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<TaskNotificationItem>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace dovek_session_store::format
