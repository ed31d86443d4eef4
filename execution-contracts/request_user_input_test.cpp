#include "execution-contracts/request_user_input.h"

#include <gtest/gtest.h>

#include "execution-contracts/plans.h"
#include "execution-contracts/proposed_plan.h"
#include "formats/record.h"

namespace dovek_execution_contracts::request_user_input {
namespace {

using Q = RequestUserInputQuestion;

Q question(std::string id, std::string header = "Target", std::string text = "Which one?", size_t options = 2) {
  Q q{.id = std::move(id), .header = std::move(header), .question = std::move(text), .is_other = false, .options = {}};
  for (size_t i = 0; i < options; ++i) q.options.push_back({"opt" + std::to_string(i), "desc"});
  return q;
}

std::string error_of(std::vector<Q> qs) {
  auto r = RequestUserInputArgs::normalized_for_prompt(RequestUserInputArgs{std::move(qs), std::nullopt});
  return r ? std::string("ok") : r.error().message();
}

TEST(RequestUserInput, FirstFailureWinsWithItsExactMessage) {
  const std::string p = "request_user_input question ";
  Q bad_desc = question("a");
  bad_desc.options[1].description = "\x07";
  struct Case {
    std::vector<Q> questions;
    std::string message;
  } cases[] = {
      {{}, "request_user_input requires at least one question"},
      {{question("a"), question("b"), question("c"), question("d")},
       "request_user_input has 4 questions; maximum is 3"},
      {{question("")}, p + "0 id must be snake_case"},
      {{question("  ")}, p + "0 id must be snake_case"},
      {{question("_a")}, p + "0 id must be snake_case"},
      {{question("a_")}, p + "0 id must be snake_case"},
      {{question("a__b")}, p + "0 id must be snake_case"},
      {{question("Target")}, p + "0 id must be snake_case"},
      {{question("a-b")}, p + "0 id must be snake_case"},
      {{question("\xC3\xA9t\xC3\xA9")}, p + "0 id must be snake_case"},
      {{question(std::string(65, 'a'))}, p + "0 id exceeds maximum of 64 characters"},
      {{question(std::string(65, 'A'))}, p + "0 id must be snake_case"},
      {{question("scope"), question(" scope")}, "request_user_input question id `scope` is duplicated"},
      {{question("a", std::string(13, 'h'))}, p + "0 header exceeds maximum of 12 characters"},
      {{question("a", "\t\n")}, p + "0 header is empty"},
      {{question("a", "H", "")}, p + "0 prompt is empty"},
      {{question("a", "H", std::string(241, 'q'))}, p + "0 prompt exceeds maximum of 240 characters"},
      {{question("a", "H", "Q", 1)}, p + "0 has 1 options; expected 2 to 3"},
      {{question("a", "H", "Q", 4)}, p + "0 has 4 options; expected 2 to 3"},
      {{bad_desc}, p + "0 option 1 description is empty"},
      {{question("a", ""), question("Bad")}, p + "0 header is empty"},
      {{question("2nd_try"), question(std::string(64, 'b'))}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.questions), c.message);
}

TEST(RequestUserInput, NormalizesTextsOtherAndWindow) {
  Q q = question(" target_env ", "  Target\n\tenv ", " Which\u00a0env? ");
  struct Case {
    std::optional<uint64_t> in, out;
  } windows[] = {{1000, 60000}, {500000, 240000}, {90000, 90000}, {std::nullopt, std::nullopt}};
  for (const auto& w : windows) {
    auto r = RequestUserInputArgs::normalized_for_prompt(RequestUserInputArgs{{q}, w.in});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->questions[0].id, "target_env");
    EXPECT_EQ(r->questions[0].header, "Target env");
    EXPECT_EQ(r->questions[0].question, "Which env?");
    EXPECT_TRUE(r->questions[0].is_other);
    EXPECT_EQ(r->auto_resolution_ms, w.out);
  }
  RequestUserInputValidationError e{RequestUserInputValidationError::IdTooLong{0, 64}};
  EXPECT_EQ(e.debug(), "IdTooLong { index: 0, max: 64 }");
}

TEST(RequestUserInput, AutoResolvedAnswersEveryIdInOrder) {
  auto r = RequestUserInputResponse::auto_resolved(RequestUserInputArgs{{question("b"), question("a")}, 90000});
  EXPECT_EQ(
      dovek_formats::to_json(r),
      R"J({"answers":{"a":{"answers":["(auto-resolved: no response)"]},"b":{"answers":["(auto-resolved: no response)"]}}})J");
  EXPECT_TRUE(RequestUserInputResponse::auto_resolved({}).answers.empty());
  auto args = dovek_formats::from_json<RequestUserInputArgs>(
      R"({"questions":[{"id":"a","header":"h","question":"q","options":[],"x":1}],"autoResolutionMs":5})");
  ASSERT_TRUE(args);
  EXPECT_FALSE(args->questions[0].is_other);
  EXPECT_EQ(args->auto_resolution_ms, 5u);
}

TEST(Plans, UpdateNormalizationAndLimits) {
  using plans::PlanItem;
  using plans::PlanUpdate;
  auto item = [](std::string s) { return PlanItem{std::move(s), plans::PlanStepStatus::Pending}; };
  auto check = [](PlanUpdate u) {
    auto r = PlanUpdate::normalized_for_display(std::move(u));
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(check({std::nullopt, std::vector<PlanItem>(21, item("s"))}), "plan has 21 items; maximum is 20");
  EXPECT_EQ(check({std::nullopt, std::vector<PlanItem>(20, item("s"))}), "ok");
  EXPECT_EQ(check({std::string(241, 'e'), {}}), "plan explanation exceeds maximum of 240 characters");
  EXPECT_EQ(check({std::nullopt, {item("a"), item("b"), item("\x07")}}),
            "plan step 2 is empty after trimming control characters");
  EXPECT_EQ(check({std::nullopt, {item(std::string(161, 's'))}}), "plan step 0 exceeds maximum of 160 characters");
  auto r = PlanUpdate::normalized_for_display({std::string(" \n "), {item(" a\n b ")}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->explanation);
  EXPECT_EQ(r->plan[0].step, "a b");

  auto extra = dovek_formats::from_json<PlanUpdate>(R"({"plan":[],"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().to_string(), "unknown field `x`, expected `explanation` or `plan` at line 1 column 14");
  auto good = dovek_formats::from_json<PlanUpdate>(R"({"plan":[{"step":"s","status":"in_progress"}]})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->plan[0].status, plans::PlanStepStatus::InProgress);
}

TEST(Plans, ProposedPlanCountsEveryCharacter) {
  using proposed_plan::ProposedPlan;
  auto check = [](std::string s) {
    auto e = ProposedPlan::validate(ProposedPlan{std::move(s)});
    return e ? e->message() : std::string("ok");
  };
  EXPECT_EQ(check(" \n\t "), "proposed plan is empty");
  EXPECT_EQ(check(std::string(65536, 'p')), "ok");
  EXPECT_EQ(check(std::string(65537, 'p')), "proposed plan exceeds maximum of 65536 characters");
  EXPECT_EQ(check("\n" + std::string(65535, 'p') + "\n"), "proposed plan exceeds maximum of 65536 characters");
}

}  // namespace
}  // namespace dovek_execution_contracts::request_user_input
