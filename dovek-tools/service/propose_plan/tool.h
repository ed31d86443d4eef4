#pragma once

// propose_plan's call: the plan is checked and then left to the front ends, which read it from
// the call's arguments and put it to the user.

#include <memory>

#include "mirel-core/completion/request.h"
#include "mirel-core/tool.h"

namespace dovek_tools::propose_plan {

inline constexpr std::string_view kSubmitted = "Plan submitted for review";

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::propose_plan
