#pragma once

// The tool objects of the workspace tools, made per call; one source per group keeps each
// source's share of the adapter templates small.

#include <memory>
#include <optional>

#include "dovek-tools/builtin/workspace_tools.h"
#include "dovek-tools/workspace/grep/rg.h"

namespace dovek_tools::workspace_tools {

using registry::native_factories::NativeTool;

// read_file, apply_patch and view_image.
std::shared_ptr<const mirel_core::tool::ToolDyn> file_tool(NativeTool tool, const registry::ToolContext& ctx,
                                                           path_policy::PathPolicy policy,
                                                           registry::ToolChunkTx progress,
                                                           const registry::ToolCallArtifacts& artifacts,
                                                           registry::ToolDefinition definition);
std::shared_ptr<const mirel_core::tool::ToolDyn> grep_tool(
    const registry::ToolContext& ctx, path_policy::PathPolicy policy,
    const std::shared_ptr<const path_policy::CredentialFence>& fence, registry::ToolChunkTx progress,
    registry::ToolDefinition definition, std::shared_ptr<grep::RgDiscovery> rg);
// find and list_dir.
std::shared_ptr<const mirel_core::tool::ToolDyn> walk_tool(NativeTool tool, const registry::ToolContext& ctx,
                                                           path_policy::PathPolicy policy,
                                                           registry::ToolChunkTx progress,
                                                           registry::ToolDefinition definition);
// shell, shell_wait, write_stdin and shell_stop.
std::shared_ptr<const mirel_core::tool::ToolDyn> shell_tool(NativeTool tool, const registry::ToolContext& ctx,
                                                            std::optional<path_policy::PathPolicy> policy,
                                                            registry::ToolChunkTx progress,
                                                            registry::ToolDefinition definition);

// The context's environment, or the start-up one.
const dovek_env::Environment& environment_of(const registry::ToolContext& ctx);

}  // namespace dovek_tools::workspace_tools
