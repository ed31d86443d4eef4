/*
 * Checks the plan readers by flattening each result into a short string with shape, so that a
 * whole update compares in one step. Recorded arguments are written as JSON text, go through
 * parsed and then through update_from_arguments or proposal_from_arguments. Live updates are built
 * field by field and go through update_from_wire. One test runs the same plan down both paths and
 * expects equal strings.
 */
#include "dovek-tui/display/plans.h"

#include <gtest/gtest.h>

#include "formats/json_value.h"

namespace dovek_tui::display::plans {
namespace {

namespace v1 = dovek_protocol::v1;
namespace json = dovek_formats::json;

// Dereferences the parse result unchecked, so the text must be valid JSON; cases meant to be
// refused have to fail later, in the reader.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// A plan update as rows "status:step", with the explanation in front when there is one.
std::string shape(const std::optional<v1::PlanUpdate>& u) {
  // "absent" is a refused update, "[-]" an unset explanation and "[]" one that is set but empty.
  if (!u) return "absent";
  std::string s = u->explanation ? "[" + *u->explanation + "]" : "[-]";
  for (const auto& i : u->plan) s += " " + std::to_string(v1::number(i.status)) + ":" + i.step;
  return s;
}

// Gives n comma-separated step objects without the enclosing brackets, which the caller adds.
std::string steps(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"step":"s","status":"pending"})";
  return s;
}

// The first case has 3 completed of 0, to show that the total alone decides "Plan empty".
TEST(PlanProgress, Details) {
  EXPECT_EQ((PlanProgress{.completed = 3, .active = 0, .total = 0}).details(), "Plan empty");
  EXPECT_EQ((PlanProgress{.completed = 5, .active = 0, .total = 5}).details(), "Plan 5/5 complete");
  EXPECT_EQ((PlanProgress{.completed = 0, .active = 1, .total = 4}).details(), "Plan 0/4 complete, 1 active");
  EXPECT_EQ((PlanProgress{.completed = 2, .active = 1, .total = 5}).details(), "Plan 2/5 complete, 1 active");
}

// Besides plain objects, the decoder takes a step as an array in field order, and a status as an
// object with the name as its one key. Length is measured after cleaning: 100 spaces and 150
// letters make 250 characters of input but a step of 150, which passes. An empty plan is accepted,
// but a missing "plan" key is not.
TEST(Plans, RecordedArguments) {
  // One character over kMaxStepChars; the case with 160 shows that the limit itself is allowed.
  const std::string long_step(161, 'x');
  struct Case {
    std::string args;
    std::string shape;
  } cases[] = {
      {R"({"explanation":"why","plan":[{"step":"a","status":"completed"},{"step":"b","status":"in_progress"},)"
       R"({"step":"c","status":"pending"}]})",
       "[why] 3:a 2:b 1:c"},
      {R"({"plan":[]})", "[-]"},
      {R"({"explanation":null,"plan":[{"step":"a","status":"pending"}]})", "[-] 1:a"},
      {R"({"explanation":"  \n  ","plan":[{"step":"a","status":"pending"}]})", "[-] 1:a"},
      {R"({"plan":[{"step":"two\n  lines   here","status":"pending"}]})", "[-] 1:two lines here"},
      {R"({"plan":[["arrayed","completed"]]})", "[-] 3:arrayed"},
      {R"({"plan":[{"step":"a","status":{"in_progress":null}}]})", "[-] 2:a"},
      {R"({"plan":[{"step":")" + std::string(160, 'x') + R"(","status":"pending"}]})",
       "[-] 1:" + std::string(160, 'x')},
      {R"({"plan":[{"step":")" + std::string(100, ' ') + std::string(150, 'y') + R"(","status":"pending"}]})",
       "[-] 1:" + std::string(150, 'y')},
      {R"({"plan":[{"step":")" + long_step + R"(","status":"pending"}]})", "absent"},
      {R"({"explanation":")" + std::string(241, 'e') + R"(","plan":[{"step":"a","status":"pending"}]})", "absent"},
      {R"({"plan":[{"step":"  ","status":"pending"}]})", "absent"},
      {R"({"plan":[{"step":"a","status":"done"}]})", "absent"},
      {R"({"plan":[{"step":"a","status":"pending","note":1}]})", "absent"},
      {R"({"plan":[],"extra":true})", "absent"},
      {R"({"plan":[{"step":1,"status":"pending"}]})", "absent"},
      {R"({"explanation":"x"})", "absent"},
      {"{\"plan\":[" + steps(21) + "]}", "absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(update_from_arguments(parsed(c.args))), c.shape) << c.args;
  // Twenty steps is the largest plan accepted; the table above refuses 21.
  auto twenty = update_from_arguments(parsed("{\"plan\":[" + steps(20) + "]}"));
  ASSERT_TRUE(twenty.has_value());
  EXPECT_EQ(twenty->plan.size(), 20u);
  EXPECT_FALSE(twenty->explanation.has_value());
}

TEST(Plans, LiveAndRecordedPlansHaveTheSameShape) {
  v1::PlanUpdate live;
  live.explanation = "why";
  // Wire numbers for completed, in progress and pending, matching the names in the recorded JSON
  // below.
  for (auto [step, status] : {std::pair{"a", 3}, {"b", 2}, {"c", 1}}) {
    auto& i = live.plan.emplace_back();
    i.step = step;
    i.status = v1::PlanStepStatus{status};
  }
  auto recorded = update_from_arguments(
      parsed(R"({"explanation":"why","plan":[{"step":"a","status":"completed"},{"step":"b","status":"in_progress"},)"
             R"({"step":"c","status":"pending"}]})"));
  EXPECT_EQ(shape(update_from_wire(live)), shape(recorded));
  // No clean-up on the live path; any unknown status drops the whole update.
  live.explanation = "";
  EXPECT_EQ(shape(update_from_wire(live)), "[] 3:a 2:b 1:c");
  live.plan[1].status = v1::PlanStepStatus::Unspecified;
  EXPECT_EQ(shape(update_from_wire(live)), "absent");
  // An update with no steps has no status to refuse, so it passes.
  EXPECT_EQ(shape(update_from_wire(v1::PlanUpdate{})), "[-]");
}

// The accepted plan comes back with its leading spaces and final line feed. The last two cases sit
// on either side of the limit, 65536 and 65537 characters.
TEST(Plans, Proposals) {
  struct Case {
    std::string args;
    std::optional<std::string> plan;
  } cases[] = {
      {R"({"plan":"  # Plan\n\n1. do it\n"})", "  # Plan\n\n1. do it\n"},
      {R"({"plan":" \n\t "})", std::nullopt},
      {R"({"plan":7})", std::nullopt},
      {R"({"plan":"x","why":"y"})", std::nullopt},
      {R"({"plan":")" + std::string(65536, 'p') + R"("})", std::string(65536, 'p')},
      {R"({"plan":")" + std::string(65537, 'p') + R"("})", std::nullopt},
  };
  // The arguments are cut to 40 bytes to keep a failure message from printing 65536 letters.
  for (const auto& c : cases) EXPECT_EQ(proposal_from_arguments(parsed(c.args)), c.plan) << c.args.substr(0, 40);
}

}  // namespace
}  // namespace dovek_tui::display::plans
