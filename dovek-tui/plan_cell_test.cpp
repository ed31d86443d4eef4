/*
 * Checks the plan cell in two layers: the visible text of whole lines, and the style of single
 * spans picked by index. The second test starts from JSON and covers the calls that must give no
 * cell.
 */
#include "dovek-tui/plan_cell.h"

#include <gtest/gtest.h>

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Line;
using dovek_tui::custom_terminal::buffer::Named;
using dovek_tui::custom_terminal::buffer::Style;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace v1 = dovek_protocol::v1;

// Joins the spans of each line, so that the wording can be compared without regard to how a line
// is split or styled.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string s;
    for (const auto& sp : l.spans) s += sp.text;
    out.push_back(s);
  }
  return out;
}

TEST(PlanCell, UpdatedPlanLines) {
  // Raw status numbers let the test go beyond the named values: 3 draws as completed and 2 as in
  // progress, while 1, 0 and the unknown 7 all draw an empty box.
  v1::PlanUpdate plan{.explanation = "  keep it small  ",
                      .plan = {{.step = "read", .status = v1::PlanStepStatus{3}},
                               {.step = "write", .status = v1::PlanStepStatus{2}},
                               {.step = "test", .status = v1::PlanStepStatus{1}},
                               {.step = "odd", .status = v1::PlanStepStatus{7}},
                               {.step = "zero", .status = v1::PlanStepStatus{0}}}};
  auto lines = dovek_tui::plan_cell::updated_plan_lines(plan);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"• Updated Plan", "  keep it small", "  [x] read", "  [-] write",
                                                    "  [ ] test", "  [ ] odd", "  [ ] zero"}));
  EXPECT_EQ(lines[0].spans[0].style, (Style{.fg = Color{Named::Green}, .add = modifier::kBold}));
  EXPECT_EQ(lines[1].spans[1].style, Style{.add = modifier::kDim});
  // A step line has four spans: the indent, the box at index 1, a space and the step text at index
  // 3. A change to that layout shifts the indices used below.
  EXPECT_EQ(lines[2].spans[1].style, Style{.add = modifier::kDim});
  EXPECT_EQ(lines[2].spans[3].style, Style{.add = modifier::kDim});
  EXPECT_EQ(lines[3].spans[1].style, (Style{.fg = Color{Named::Cyan}, .add = modifier::kBold}));
  EXPECT_EQ(lines[3].spans[3].style, Style{.add = modifier::kBold});
  EXPECT_EQ(lines[4].spans[1].style, Style{});

  // A blank explanation and no steps leave just the heading.
  EXPECT_EQ(texts(dovek_tui::plan_cell::updated_plan_lines(v1::PlanUpdate{.explanation = "   ", .plan = {}})),
            (std::vector<std::string>{"• Updated Plan"}));
}

TEST(PlanCell, RecordedCalls) {
  auto args = dovek_formats::json::parse(R"({"explanation":"why","plan":[{"step":"a","status":"completed"}]})");
  ASSERT_TRUE(args);
  auto lines = dovek_tui::plan_cell::plan_call_lines("update_plan", *args);
  ASSERT_TRUE(lines);
  EXPECT_EQ(texts(*lines), (std::vector<std::string>{"• Updated Plan", "  why", "  [x] a"}));
  // A trailing space is enough to make it another tool's name.
  EXPECT_FALSE(dovek_tui::plan_cell::plan_call_lines("update_plan ", *args));
  EXPECT_FALSE(dovek_tui::plan_cell::plan_call_lines("propose_plan", *args));
  // The name fits here, but a JSON string is no plan, so the result is empty rather than a bare
  // heading.
  EXPECT_FALSE(dovek_tui::plan_cell::plan_call_lines("update_plan", dovek_formats::json::Value("x")));
}

}  // namespace

}  // namespace dovek_tui
