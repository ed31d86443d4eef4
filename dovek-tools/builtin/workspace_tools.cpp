/*
 * Sends one tool call to the function that makes its tool object, after fitting the path policy to
 * that call. The shell group branches off first because it can be built without a policy, while
 * the others need one. A policy handed on is a copy carrying the call's own path recorder, so the
 * caller's policy stays as it was.
 */
#include "dovek-tools/builtin/workspace_tools.h"

#include "dovek-tools/builtin/workspace_tools/tools.h"
#include "env/environment.h"

namespace dovek_tools::workspace_tools {

// The reference may point into `ctx`, so it must not be used after the context is gone.
const dovek_env::Environment& environment_of(const registry::ToolContext& ctx) {
  return ctx.environment ? *ctx.environment : process_environment();
}

std::shared_ptr<const mirel_core::tool::ToolDyn> build(NativeTool tool, const registry::ToolContext& ctx,
                                                       const std::optional<path_policy::PathPolicy>& policy,
                                                       const std::shared_ptr<const path_policy::CredentialFence>& fence,
                                                       registry::ToolChunkTx progress,
                                                       const registry::ToolCallArtifacts& artifacts,
                                                       registry::ToolDefinition definition) {
  switch (tool) {
    case NativeTool::Shell:
    case NativeTool::ShellWait:
    case NativeTool::WriteStdin:
    case NativeTool::ShellStop: {
      if (!ctx.shell_processes) return nullptr;
      std::optional<path_policy::PathPolicy> sp;
      // Only `Shell` carries a policy on; the other three get an empty one even when the caller
      // passed a policy.
      if (tool == NativeTool::Shell && policy) sp = policy->with_recorder(artifacts.touched_paths());
      return shell_tool(tool, ctx, std::move(sp), std::move(progress), std::move(definition));
    }
    default:
      break;
  }
  if (!policy) return nullptr;
  path_policy::PathPolicy p = policy->with_recorder(artifacts.touched_paths());
  // Added to the copy that already records, so both apply; grep also receives the fence as its own
  // argument.
  if (fence) p = p.with_fence(fence);
  switch (tool) {
    case NativeTool::Grep:
      return grep_tool(ctx, std::move(p), fence, std::move(progress), std::move(definition),
                       grep::RgDiscovery::process());
    case NativeTool::Find:
    case NativeTool::ListDir:
      return walk_tool(tool, ctx, std::move(p), std::move(progress), std::move(definition));
    default:
      return file_tool(tool, ctx, std::move(p), std::move(progress), artifacts, std::move(definition));
  }
}

}  // namespace dovek_tools::workspace_tools
