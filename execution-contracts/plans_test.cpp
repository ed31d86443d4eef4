// How the plan and question tools' argument records are read: from the model's argument text (with
// the position of the first fault) and from the parsed arguments that the outcome events read.
#include "execution-contracts/plans.h"

#include <gtest/gtest.h>

#include "execution-contracts/proposed_plan.h"
#include "execution-contracts/request_user_input.h"
#include "formats/record.h"
#include "formats/record_testing.h"

namespace dovek_execution_contracts::plans {
namespace {

using proposed_plan::ProposedPlan;
using request_user_input::RequestUserInputArgs;

// The reader's error, or "" when the record reads.
using dovek_formats::record_testing::read_error;
using dovek_formats::record_testing::value_error;

// One input with the error expected from each of two readers. They are kept apart because only the
// text reader knows a position, and because the readers can disagree: an empty status object gives
// "expected value" from text but "invalid value: map" from a parsed value.
struct Case {
  std::string_view text;
  std::string_view from_text, from_value;  // "" when it reads
};

TEST(PlanRecords, ReadFromTextAndFromValue) {
  // The column is that of the last character read when the fault shows. In {"plan":null} the null
  // fills columns 9 to 12, so the error says 12; an unknown or repeated key is reported at its
  // closing quote, before its value is read.
  const Case cases[] = {
      {R"({"plan":[]})", "", ""},
      {R"({"explanation":null,"plan":[{"step":"a","status":{"completed":null}}]})", "", ""},
      {R"([null,[["a","pending"]]])", "", ""},
      {R"({})", "missing field `plan` at line 1 column 2", "missing field `plan`"},
      {R"({"plan":null})", "invalid type: null, expected a sequence at line 1 column 12",
       "invalid type: null, expected a sequence"},
      {R"({"title":"t","plan":[]})", "unknown field `title`, expected `explanation` or `plan` at line 1 column 8",
       "unknown field `title`, expected `explanation` or `plan`"},
      {R"({"plan":[{"step":"a","status":"pending","note":1}]})",
       "unknown field `note`, expected `step` or `status` at line 1 column 46",
       "unknown field `note`, expected `step` or `status`"},
      {R"({"plan":[{"step":"a","status":"done"}]})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed` at line 1 column 36",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {R"({"plan":[{"step":"a","status":{}}]})", "expected value at line 1 column 32",
       "invalid value: map, expected map with a single key"},
      {R"({"plan":[{"step":"a","status":{"completed":{}}}]})", "invalid type: map, expected unit at line 1 column 43",
       "invalid type: map, expected unit"},
      {R"({"plan":[{"step":"a"}]})", "missing field `status` at line 1 column 21", "missing field `status`"},
      {R"({"plan":[["a"]]})", "invalid length 1, expected struct PlanItem with 2 elements at line 1 column 14",
       "invalid length 1, expected struct PlanItem with 2 elements"},
      {R"({"explanation":5,"plan":[]})", "invalid type: integer `5`, expected a string at line 1 column 16",
       "invalid type: integer `5`, expected a string"},
      // A parsed value keeps the last of repeated keys; the text refuses the repeat.
      {R"({"plan":[5],"plan":[]})", "invalid type: integer `5`, expected struct PlanItem at line 1 column 10", ""},
      {R"({"plan":[],"plan":[]})", "duplicate field `plan` at line 1 column 17", ""},
      // The first fault in reading order wins: the text's order, or the value's keys in byte order.
      {R"({"x":1,"plan":5})", "unknown field `x`, expected `explanation` or `plan` at line 1 column 4",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"plan":[],"x":1} y)", "unknown field `x`, expected `explanation` or `plan` at line 1 column 14",
       "unparsable test value"},
      {R"({"plan":[]} y)", "trailing characters at line 1 column 13", "unparsable test value"},
  };
  // Each text goes through both readers, and the text itself is printed on failure to identify the
  // row.
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<PlanUpdate>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error<PlanUpdate>(c.text), c.from_value) << c.text;
  }
  // The error table shows only that a status written as an object with a null value is accepted;
  // this checks that it also yields the right enumerator.
  EXPECT_EQ(
      dovek_formats::from_json<PlanUpdate>(R"({"plan":[{"step":"a","status":{"completed":null}}]})")->plan.at(0).status,
      PlanStepStatus::Completed);
  // The readers enforce no count: 25 items read; the normalisation refuses them later.
  std::string many = R"({"plan":[)";
  // The comma goes before every item but the first, and the closing brackets are added at the read
  // below. The count of 25 is chosen to exceed kMaxPlanItems, which is 20.
  for (int i = 0; i < 25; ++i) many += std::string(i ? "," : "") + R"({"step":"s","status":"pending"})";
  EXPECT_EQ(dovek_formats::from_json<PlanUpdate>(many + "]}")->plan.size(), 25u);
}

// An empty plan text reads without error, and so does the one-element array form. Null is refused,
// because the field is a required string.
TEST(ProposedPlanRecord, ReadFromText) {
  const Case cases[] = {
      {R"({"plan":""})", "", ""},
      {R"(["# Plan"])", "", ""},
      {R"({})", "missing field `plan` at line 1 column 2", "missing field `plan`"},
      {R"({"plan":"","note":1})", "unknown field `note`, expected `plan` at line 1 column 17",
       "unknown field `note`, expected `plan`"},
      {R"([])", "invalid length 0, expected struct ProposedPlan with 1 element at line 1 column 2",
       "invalid length 0, expected struct ProposedPlan with 1 element"},
      {R"({"plan":null})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<ProposedPlan>(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error<ProposedPlan>(c.text), c.from_value) << c.text;
  }
}

// Unlike the plan records, these accept unknown keys: "extra" and "multiSelect" pass without
// error. Repeated known keys are still refused.
TEST(QuestionRecords, ReadFromText) {
  // Left without its closing brace so that a case can append another field, or just close the
  // object. The text is 81 characters long; after the 14 that open the questions array, a null for
  // isOther ends at column 110, as expected below.
  const std::string q = R"({"id":"a","header":"h","question":"q","options":[{"label":"l","description":"d"}])";
  // Null is accepted for autoResolutionMs but not for isOther, which may be left out yet must be a
  // boolean when present. The row with three elements reports length 4 rather than 3: the absent
  // isOther in fourth place is passed over, and the reader fails on the missing options in fifth
  // place.
  const std::string cases[][2] = {
      {R"({"questions":[]})", ""},
      {R"({"questions":[],"autoResolutionMs":null})", ""},
      {R"({"questions":[],"autoResolutionMs":1000,"extra":[1,{"x":null}]})", ""},
      {R"({"questions":[)" + q + R"(,"multiSelect":true}]})", ""},
      {R"({"questions":[)" + q + R"(,"isOther":true}]})", ""},
      {R"({"questions":[["a","h","q",false,[["l","d"]]]]})", ""},
      {R"({})", "missing field `questions` at line 1 column 2"},
      {R"({"questions":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"questions":[],"autoResolutionMs":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 37"},
      {R"({"questions":[],"autoResolutionMs":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 38"},
      {R"({"questions":[)" + q + R"(,"isOther":null}]})",
       "invalid type: null, expected a boolean at line 1 column 110"},
      {R"({"questions":[{"id":"a","header":"h","question":"q"}]})", "missing field `options` at line 1 column 52"},
      {R"({"questions":[{"id":"a","header":"h","question":"q","options":[{"label":"l"}]}]})",
       "missing field `description` at line 1 column 76"},
      {R"({"questions":[["a","h","q"]]})",
       "invalid length 4, expected struct RequestUserInputQuestion with 5 elements at line 1 column 27"},
      {R"({"questions":[],"questions":[]})", "duplicate field `questions` at line 1 column 27"},
  };
  // Only the text reader is exercised here, so every expected error carries a position.
  for (const auto& c : cases) EXPECT_EQ(read_error<RequestUserInputArgs>(c[0]), c[1]) << c[0];
  // The appended brackets close the question, the array and the outer object in turn.
  auto read = dovek_formats::from_json<RequestUserInputArgs>(R"({"questions":[)" + q + "}]}");
  // Stops the test on a failed read, since the checks that follow dereference the result.
  ASSERT_TRUE(read);
  // Leaving out isOther reads as false, while leaving out autoResolutionMs stays distinguishable
  // as no value.
  EXPECT_FALSE(read->questions.at(0).is_other);
  EXPECT_EQ(read->auto_resolution_ms, std::nullopt);
  EXPECT_EQ(
      dovek_formats::from_json<RequestUserInputArgs>(R"({"questions":[],"autoResolutionMs":1000})")->auto_resolution_ms,
      1000u);
}

}  // namespace
}  // namespace dovek_execution_contracts::plans
