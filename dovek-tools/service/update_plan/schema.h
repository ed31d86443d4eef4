#pragma once

// What the model sees of update_plan. The arguments are the execution contracts' PlanUpdate.

#include <string_view>

#include "formats/json_value.h"

namespace dovek_tools::update_plan {

inline constexpr std::string_view kName = "update_plan";
inline constexpr std::string_view kDescription =
    "Update the visible task plan for genuinely multi-step work or an explicit user request for a checklist. Send "
    "the complete checklist before or near the start of substantial work, after meaningful progress, and whenever "
    "the plan changes materially. Each call replaces the current checklist; an empty plan clears it. Prefer 3-7 "
    "concrete steps with at most one in_progress item unless work is truly parallel. Mark all steps completed once "
    "the work is done; keep unfinished steps accurate if you stop early. Skip simple single-step tasks unless the "
    "user requests a checklist, and do not repeat the displayed checklist in prose.";

struct UpdatePlanTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::update_plan
