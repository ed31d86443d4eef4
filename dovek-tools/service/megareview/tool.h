#pragma once

// The body of megareview over the session's launcher of cloud reviews. Without a launcher
// (agents, one-off runs) every call fails with its sentence, whatever its arguments hold.

#include <memory>
#include <string_view>

#include "dovek-tools/service/megareview/launcher.h"
#include "execution-contracts/cancel.h"
#include "mirel-core/tool.h"

namespace dovek_tools::megareview {

inline constexpr std::string_view kNoLauncher =
    "megareview runs only in the main session, not in an agent or one-off run";

std::shared_ptr<const mirel_core::tool::ToolDyn> megareview_tool(
    std::shared_ptr<const MegareviewLauncher> launcher, dovek_execution_contracts::cancel::CancelToken cancel,
    mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::megareview
