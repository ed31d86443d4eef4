/*
 * Makes the tool objects that read a file, apply a patch or view an image, and runs their work
 * away from the event loop. A call moves its arguments and copies of the tool's fields into a
 * closure, which `on_pool` hands to the context's blocking pool and awaits. The answer comes back
 * through a shared slot. If the pool gives up on the work, the call ends with an error in the
 * tool's own error type instead of a result.
 */
#include "dovek-tools/blocking.h"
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

// Runs a call's file work (path resolution, reads, writes, fsync) on the blocking pool: a slow or
// hung file system under the project would otherwise hold the loop and every session on it.
// `failed` shapes the call's error from why the work did not run to its end.
template <class R, class Work, class Failed>
dovek_async::Async<R> on_pool(const registry::BlockingPost& blocking, Work work, Failed failed) {
  // The closure and this coroutine both own the slot. If the call is dropped while the work still
  // runs, the late write lands in live memory.
  auto out = std::make_shared<std::optional<R>>();
  auto op = dovek_tools::blocking::run(blocking, "workspace-file",
                                       [out, work = std::move(work)]() mutable { out->emplace(work()); });
  // A returned reason means the work did not finish and the slot may be empty, so this test has to
  // come before the slot is read.
  if (auto why = co_await std::move(op)) co_return failed(std::move(*why));
  // The first star goes through the shared pointer, the second through the optional, which the
  // finished work has filled.
  co_return std::move(**out);
}

// Wraps the pool's reason as an I/O error of kind `Other`, so that it fits the `Io` error which
// `ReadFileTool` and `ViewImageTool` already have.
dovek_fs::io::IoError worker_failure(std::string why) {
  return dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, std::move(why));
}

// The closure copies `policy` and `cache` instead of capturing `this`, because the work can still
// be running after the tool object has been released.
struct ReadFileTool {
  static constexpr std::string_view kName = "read_file";
  using Args = read_file::ReadFileArgs;
  using Output = std::string;
  using Error = read_file::ReadFileError;
  path_policy::PathPolicy policy;
  // `read_file::call` gets a raw pointer; the shared pointer copied into the closure is what keeps
  // the cache alive during the read.
  std::shared_ptr<read_file::ReadFileCache> cache;
  registry::BlockingPost blocking;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // Copied before `args` moves into the work closure, since the failure closure needs the path
    // too. For "notes.txt" a dropped job reads "io error reading notes.txt: " followed by the
    // reason.
    std::string shown = args.command;  // the path as the model wrote it, for a failure of the work
    auto op = on_pool<std::expected<Output, Error>>(
        blocking,
        [args = std::move(args), policy = policy, cache = cache] { return read_file::call(args, policy, cache.get()); },
        [shown = std::move(shown)](std::string why) {
          return std::unexpected(Error{Error::Io{shown, worker_failure(std::move(why))}});
        });
    co_return co_await std::move(op);
  }
};

// The cancel token and the progress channel travel into the closure with the policy, so the patch
// code can use both from the pool thread.
struct ApplyPatchTool {
  static constexpr std::string_view kName = "apply_patch";
  using Args = apply_patch::ApplyPatchArgs;
  using Output = std::string;
  using Error = apply_patch::applier::ApplyPatchError;
  path_policy::PathPolicy policy;
  dovek_execution_contracts::cancel::CancelToken cancel;
  registry::ToolChunkTx progress;
  registry::BlockingPost blocking;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // The failure text is just "error: " and the pool's reason, with no path in it.
    auto op = on_pool<std::expected<Output, Error>>(
        blocking,
        [args = std::move(args), policy = policy, cancel = cancel, progress = progress] {
          return apply_patch::call(args, policy, cancel, progress);
        },
        [](std::string why) { return std::unexpected(Error{"error: " + why}); });
    co_return co_await std::move(op);
  }
};

struct ViewImageTool {
  static constexpr std::string_view kName = "view_image";
  using Args = view_image::ViewImageArgs;
  using Output = std::string;
  using Error = view_image::ViewImageError;
  path_policy::PathPolicy policy;
  // Comes from the artifacts of the call, which is why `file_tool` takes them as a parameter.
  view_image::ImageList images;
  registry::BlockingPost blocking;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    std::string shown = args.path;  // the path as the model wrote it, for a failure of the work
    auto op = on_pool<std::expected<Output, Error>>(
        blocking,
        [args = std::move(args), policy = policy, images = images] { return view_image::call(args, policy, images); },
        [shown = std::move(shown)](std::string why) {
          return std::unexpected(Error{Error::Io{shown, worker_failure(std::move(why))}});
        });
    co_return co_await std::move(op);
  }
};

}  // namespace

// Only one case runs, so `p` and `definition` are moved at most once. Progress and the cancel
// token matter just to the patch tool, the artifacts just to the image tool.
std::shared_ptr<const mirel_core::tool::ToolDyn> file_tool(NativeTool tool, const registry::ToolContext& ctx,
                                                           path_policy::PathPolicy p, registry::ToolChunkTx progress,
                                                           const registry::ToolCallArtifacts& artifacts,
                                                           ToolDefinition definition) {
  switch (tool) {
    case NativeTool::ReadFile:
      return std::make_shared<mirel_core::tool::ToolAdapter<ReadFileTool>>(
          ReadFileTool{std::move(p), ctx.read_file_cache, ctx.blocking, std::move(definition)});
    case NativeTool::ApplyPatch:
      return std::make_shared<mirel_core::tool::ToolAdapter<ApplyPatchTool>>(
          ApplyPatchTool{std::move(p), ctx.cancel, progress, ctx.blocking, std::move(definition)});
    case NativeTool::ViewImage:
      return std::make_shared<mirel_core::tool::ToolAdapter<ViewImageTool>>(
          ViewImageTool{std::move(p), artifacts.images(), ctx.blocking, std::move(definition)});
    // `build` sends every kind it does not name itself to this function, so a kind without a body
    // ends here as null.
    default:
      return nullptr;
  }
}

}  // namespace dovek_tools::workspace_tools
