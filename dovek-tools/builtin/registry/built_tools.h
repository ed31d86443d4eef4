#pragma once

// The tool instances that the built-in factories build while the tools' own bodies are elsewhere:
// request_user_input over the session's prompter.

#include <memory>

#include "dovek-tools/registry.h"

namespace dovek_tools::registry::built_tools {

// Normalises the questions, asks the context's prompter and answers with the response as JSON,
// sent once through `progress` as well.
std::shared_ptr<const ToolDyn> request_user_input_tool(const ToolContext& ctx, ToolChunkTx progress,
                                                       ToolDefinition definition);

}  // namespace dovek_tools::registry::built_tools
