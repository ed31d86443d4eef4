#include "dovek-tools/builtin/workspace_tools/tools.h"
#include "dovek-tools/workspace/apply_patch/tool.h"
#include "dovek-tools/workspace/read_file/cache.h"
#include "dovek-tools/workspace/read_file/tool.h"
#include "dovek-tools/workspace/view_image/tool.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::workspace_tools {

namespace {

using mirel_core::completion::request::ToolDefinition;

struct ReadFileTool {
  static constexpr std::string_view kName = "read_file";
  using Args = read_file::ReadFileArgs;
  using Output = std::string;
  using Error = read_file::ReadFileError;
  path_policy::PathPolicy policy;
  std::shared_ptr<read_file::ReadFileCache> cache;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    co_return read_file::call(args, policy, cache.get());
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
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    co_return apply_patch::call(args, policy, cancel, progress);
  }
};

struct ViewImageTool {
  static constexpr std::string_view kName = "view_image";
  using Args = view_image::ViewImageArgs;
  using Output = std::string;
  using Error = view_image::ViewImageError;
  path_policy::PathPolicy policy;
  view_image::ImageList images;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    co_return view_image::call(args, policy, images);
  }
};

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> file_tool(NativeTool tool, const registry::ToolContext& ctx,
                                                           path_policy::PathPolicy p, registry::ToolChunkTx progress,
                                                           const registry::ToolCallArtifacts& artifacts,
                                                           ToolDefinition definition) {
  switch (tool) {
    case NativeTool::ReadFile:
      return std::make_shared<mirel_core::tool::ToolAdapter<ReadFileTool>>(
          ReadFileTool{std::move(p), ctx.read_file_cache, std::move(definition)});
    case NativeTool::ApplyPatch:
      return std::make_shared<mirel_core::tool::ToolAdapter<ApplyPatchTool>>(
          ApplyPatchTool{std::move(p), ctx.cancel, progress, std::move(definition)});
    case NativeTool::ViewImage:
      return std::make_shared<mirel_core::tool::ToolAdapter<ViewImageTool>>(
          ViewImageTool{std::move(p), artifacts.images(), std::move(definition)});
    default:
      return nullptr;
  }
}

}  // namespace dovek_tools::workspace_tools
