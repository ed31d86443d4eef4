#pragma once

// The bodies of the workspace tools (files, search, patches, shell) for the native factories:
// one entry that builds the tool object of one call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tools/builtin/registry/native_factories.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/workspace/process_environment.h"

namespace dovek_tools::workspace_tools {

// The tool of one call, or null when `tool` has no body here. The read-only file tools get
// `fence` on their policy; every tool records its resolved paths in `artifacts`.
std::shared_ptr<const mirel_core::tool::ToolDyn> build(registry::native_factories::NativeTool tool,
                                                       const registry::ToolContext& ctx,
                                                       const std::optional<path_policy::PathPolicy>& policy,
                                                       const std::shared_ptr<const path_policy::CredentialFence>& fence,
                                                       registry::ToolChunkTx progress,
                                                       const registry::ToolCallArtifacts& artifacts,
                                                       registry::ToolDefinition definition);

}  // namespace dovek_tools::workspace_tools
