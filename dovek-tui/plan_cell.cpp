/*
 * Turns a plan update into styled terminal lines: a heading, a dim explanation if there is one,
 * then a checkbox line for each step. A recorded tool call takes a longer path to the same result:
 * its JSON arguments are first read into a plan update, which then goes through
 * updated_plan_lines.
 */
#include "dovek-tui/plan_cell.h"

#include "dovek-tui/display/plans.h"
#include "text/utf8.h"

namespace dovek_tui::plan_cell {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Color;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;

Span unstyled(std::string text) { return Span{.text = std::move(text), .style = {}}; }

}  // namespace

std::vector<Line> updated_plan_lines(const dovek_protocol::v1::PlanUpdate& plan) {
  std::vector<Line> out;
  out.push_back(Line({Span{.text = "\u2022 ", .style = Style{.fg = Color{Named::Green}, .add = modifier::kBold}},
                      Span{.text = "Updated Plan", .style = Style{.add = modifier::kBold}}}));
  if (plan.explanation) {
    std::string_view trimmed = dovek_text::trim_white_space(*plan.explanation);
    // An explanation made only of white space adds no line, so the steps follow the heading
    // directly.
    if (!trimmed.empty())
      out.push_back(Line({unstyled("  "), Span{.text = std::string(trimmed), .style = Style{.add = modifier::kDim}}}));
  }
  for (const auto& item : plan.plan) {
    // The plain box is the fallback: a status that is neither in progress nor completed, even a
    // number the enum does not name, keeps "[ ]" and the default style.
    Span mark{.text = "[ ]", .style = {}};
    Style step{};
    if (item.status == dovek_protocol::v1::PlanStepStatus::InProgress) {
      mark = Span{.text = "[-]", .style = Style{.fg = Color{Named::Cyan}, .add = modifier::kBold}};
      step = Style{.add = modifier::kBold};
    } else if (item.status == dovek_protocol::v1::PlanStepStatus::Completed) {
      mark = Span{.text = "[x]", .style = Style{.add = modifier::kDim}};
      step = Style{.add = modifier::kDim};
    }
    out.push_back(Line({unstyled("  "), std::move(mark), unstyled(" "), Span{.text = item.step, .style = step}}));
  }
  return out;
}

std::optional<std::vector<Line>> plan_call_lines(std::string_view tool_name,
                                                 const dovek_formats::json::Value& arguments) {
  // The name must match exactly, and it is checked first so that another tool's arguments are not
  // read as a plan.
  if (tool_name != "update_plan") return std::nullopt;
  auto plan = dovek_tui::display::plans::update_from_arguments(arguments);
  if (!plan) return std::nullopt;
  return updated_plan_lines(*plan);
}

}  // namespace dovek_tui::plan_cell
