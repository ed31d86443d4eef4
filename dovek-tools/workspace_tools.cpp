#include "dovek-tools/workspace_tools.h"

#include "dovek-tools/apply_patch/tool.h"
#include "dovek-tools/grep/rg.h"
#include "dovek-tools/grep/search.h"
#include "dovek-tools/read_file/cache.h"
#include "dovek-tools/read_file/tool.h"
#include "env/environment.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::workspace_tools {

namespace {

using mirel_core::completion::request::ToolDefinition;
using registry::native_factories::NativeTool;

struct ReadFileTool {
  static constexpr std::string_view kName = "read_file";
  using Args = read_file::ReadFileArgs;
  using Output = std::string;
  using Error = read_file::ReadFileError;
  path_policy::PathPolicy policy;
  std::shared_ptr<read_file::ReadFileCache> cache;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    co_return read_file::call(args, policy, cache.get());
  }
};

struct GrepTool {
  static constexpr std::string_view kName = "grep";
  using Args = grep::GrepArgs;
  using Output = std::string;
  using Error = grep::GrepError;
  grep::GrepRun run;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto op = grep::run(run, std::move(args));
    co_return co_await std::move(op);
  }
};

struct ApplyPatchTool {
  static constexpr std::string_view kName = "apply_patch";
  using Args = apply_patch::ApplyPatchArgs;
  using Output = std::string;
  using Error = apply_patch::applier::ApplyPatchError;
  path_policy::PathPolicy policy;
  dovek_execution_contracts::cancel::CancelToken cancel;
  registry::ToolChunkTx progress;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    co_return apply_patch::call(args, policy, cancel, progress);
  }
};

}  // namespace

const dovek_env::Environment& process_environment() {
  static const dovek_env::Environment* env = new dovek_env::Environment(dovek_env::Environment::capture());
  return *env;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> build(NativeTool tool, const registry::ToolContext& ctx,
                                                       const std::optional<path_policy::PathPolicy>& policy,
                                                       const std::shared_ptr<const path_policy::CredentialFence>& fence,
                                                       registry::ToolChunkTx progress,
                                                       const registry::ToolCallArtifacts& artifacts,
                                                       ToolDefinition definition) {
  if (!policy) return nullptr;
  path_policy::PathPolicy p = policy->with_recorder(artifacts.touched_paths());
  if (fence) p = p.with_fence(fence);
  switch (tool) {
    case NativeTool::ReadFile:
      return std::make_shared<mirel_core::tool::ToolAdapter<ReadFileTool>>(
          ReadFileTool{std::move(p), ctx.read_file_cache, std::move(definition)});
    case NativeTool::Grep: {
      auto path = process_environment().get("PATH");
      const auto& rg = grep::rg_location(path ? *path : std::string_view());
      return std::make_shared<mirel_core::tool::ToolAdapter<GrepTool>>(
          GrepTool{grep::GrepRun{std::move(p), fence, rg, ctx.cancel, progress}, std::move(definition)});
    }
    case NativeTool::ApplyPatch:
      return std::make_shared<mirel_core::tool::ToolAdapter<ApplyPatchTool>>(
          ApplyPatchTool{std::move(p), ctx.cancel, progress, std::move(definition)});
    default:
      return nullptr;
  }
}

}  // namespace dovek_tools::workspace_tools
