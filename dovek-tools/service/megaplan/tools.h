#pragma once

// The bodies of megaplan and cloud_task over the session's launcher of cloud runs. Without a
// launcher (agents, one-off runs) every call fails with the tool's own sentence, whatever its
// arguments hold.

#include <memory>
#include <string_view>

#include "dovek-tools/service/megaplan/launcher.h"
#include "execution-contracts/cancel.h"
#include "mirel-core/tool.h"

namespace dovek_tools::megaplan {

inline constexpr std::string_view kMegaplanNoLauncher =
    "megaplan runs only in the main session, not in an agent or one-off run";
inline constexpr std::string_view kCloudTaskNoLauncher = "cloud_task requires an interactive session";

std::shared_ptr<const mirel_core::tool::ToolDyn> megaplan_tool(
    std::shared_ptr<const MegaplanLauncher> launcher, dovek_execution_contracts::cancel::CancelToken cancel,
    mirel_core::completion::request::ToolDefinition definition);
std::shared_ptr<const mirel_core::tool::ToolDyn> cloud_task_tool(
    std::shared_ptr<const MegaplanLauncher> launcher, dovek_execution_contracts::cancel::CancelToken cancel,
    mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::megaplan
