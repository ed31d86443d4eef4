#pragma once

// update_plan's call: the checklist is checked as it will be shown and then left to the front
// ends, which read it from the call's arguments.

#include <memory>

#include "mirel-core/completion/request.h"
#include "mirel-core/tool.h"

namespace dovek_tools::update_plan {

inline constexpr std::string_view kUpdated = "Plan updated";

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::update_plan
