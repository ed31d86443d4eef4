#pragma once

// What the model sees of propose_plan. The arguments are the execution contracts' ProposedPlan.

#include <string_view>

#include "formats/json_value.h"

namespace dovek_tools::propose_plan {

inline constexpr std::string_view kName = "propose_plan";
inline constexpr std::string_view kDescription =
    "Submit the complete decision-ready implementation plan for user review. Use this only when Plan mode "
    "exploration and clarification are complete. The plan must be self-contained Markdown covering the intended "
    "changes, important interfaces, verification, and explicit assumptions. This submits a proposal; it does not "
    "implement or update task progress.";

struct ProposePlanTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::propose_plan
