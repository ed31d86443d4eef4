#pragma once

// The "Updated Plan" cell: a header, the explanation and one checkbox line per step.

#include <optional>
#include <string_view>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/custom_terminal/buffer.h"
#include "formats/json_value.h"

namespace dovek_tui::plan_cell {

using custom_terminal::buffer::Line;

std::vector<Line> updated_plan_lines(const dovek_protocol::v1::PlanUpdate& plan);
// The cell of a recorded "update_plan" call; nothing for another call or arguments that are no
// plan.
std::optional<std::vector<Line>> plan_call_lines(std::string_view tool_name,
                                                 const dovek_formats::json::Value& arguments);

}  // namespace dovek_tui::plan_cell
