/*
 * Makes the find and list_dir tool objects, whose directory walks run on the context's blocking
 * pool. A call checks its arguments first, then gives the walk its own copy of the context with a
 * fresh stop flag and awaits it. The walk leaves its answer in a slot that both sides own. When
 * the call ends or is dropped, a guard raises the flag, so a walk still running can see that
 * nobody waits for it.
 */
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "async/race.h"
#include "async/thread.h"
#include "async/waiters.h"
#include "dovek-tools/blocking.h"
#include "dovek-tools/builtin/workspace_tools/tools.h"
#include "dovek-tools/workspace/find/search.h"
#include "dovek-tools/workspace/list_dir/list.h"
#include "env/environment.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::workspace_tools {

namespace {

using mirel_core::completion::request::ToolDefinition;

// Raises the stop flag when the call ends or is dropped.
struct StopOnExit {
  // Shared with the walk's context, so the flag stays valid for whichever side finishes last.
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

// Where the user's global ignore rules are looked up depends on the home folder and on
// XDG_CONFIG_HOME from the call's environment, not simply that of the process.
std::optional<std::filesystem::path> global_excludes(const registry::ToolContext& ctx) {
  auto xdg = environment_of(ctx).get("XDG_CONFIG_HOME");
  return find::default_global_excludes(ctx.home, xdg ? std::optional<std::string>(*xdg) : std::nullopt);
}

// `ctx` is a template for the calls: its `stop` is null until `call` sets one on a copy.
struct FindTool {
  static constexpr std::string_view kName = "find";
  using Args = find::FindArgs;
  using Output = std::string;
  using Error = find::FindError;
  find::SearchContext ctx;
  registry::BlockingPost blocking;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // Bad arguments are turned down before anything is posted, so they cost no pool thread.
    if (args.limit == 0) co_return std::unexpected(Error{Error::Invalid{"limit must be at least 1"}});
    // The sizes are in bytes, not characters: 4096 passes and 4097 fails. An absent glob or
    // pattern is not checked.
    if (args.path.size() > 4096 || (args.glob && args.glob->size() > 4096) ||
        (args.pattern && args.pattern->size() > 4096))
      co_return std::unexpected(Error{Error::Invalid{"path/glob/query must each be at most 4 KiB; shorten the input"}});
    find::SearchContext c = ctx;
    // A new flag per call; with a shared one, the end of one call would stop the walk of another
    // on the same tool.
    c.stop = std::make_shared<std::atomic<bool>>(false);
    // Lives in the coroutine frame, so it fires on a normal return and also when the frame is
    // destroyed while waiting.
    StopOnExit guard{c.stop};
    auto out = std::make_shared<std::optional<std::expected<Output, Error>>>();
    // The closure holds copies only. A reference to `c` or `args` would dangle once a dropped
    // call's frame is gone.
    auto op =
        dovek_tools::blocking::run(blocking, "workspace-walk", [c, args, out] { out->emplace(find::search(c, args)); });
    // The slot may be empty when the pool reports a failure, so this return must stay ahead of the
    // read below.
    if (auto failed = co_await std::move(op)) co_return std::unexpected(Error{Error::Worker{std::move(*failed)}});
    co_return std::move(**out);
  }
};

// Follows the same steps as `FindTool`, with its own context and error types and no pattern to
// check.
struct ListDirTool {
  static constexpr std::string_view kName = "list_dir";
  using Args = list_dir::ListDirArgs;
  using Output = std::string;
  using Error = list_dir::ListDirError;
  list_dir::ListContext ctx;
  registry::BlockingPost blocking;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    if (args.limit == 0) co_return std::unexpected(Error{Error::Invalid{"limit must be at least 1"}});
    if (args.path.size() > 4096 || (args.glob && args.glob->size() > 4096))
      co_return std::unexpected(Error{Error::Invalid{"path/glob must each be at most 4 KiB; shorten the input"}});
    list_dir::ListContext c = ctx;
    c.stop = std::make_shared<std::atomic<bool>>(false);
    // Declared before the await, so dropping the call in the middle of a listing raises the flag
    // too.
    StopOnExit guard{c.stop};
    auto out = std::make_shared<std::optional<std::expected<Output, Error>>>();
    auto op = dovek_tools::blocking::run(blocking, "workspace-walk",
                                         [c, args, out] { out->emplace(list_dir::list(c, args)); });
    if (auto failed = co_await std::move(op)) co_return std::unexpected(Error{Error::Worker{std::move(*failed)}});
    co_return std::move(**out);
  }
};

}  // namespace

// Both contexts start with a null stop flag, which `call` replaces. Only find is given the
// progress channel; a listing reports nothing on the way.
std::shared_ptr<const mirel_core::tool::ToolDyn> walk_tool(NativeTool tool, const registry::ToolContext& ctx,
                                                           path_policy::PathPolicy p, registry::ToolChunkTx progress,
                                                           ToolDefinition definition) {
  switch (tool) {
    case NativeTool::Find:
      return std::make_shared<mirel_core::tool::ToolAdapter<FindTool>>(
          FindTool{find::SearchContext{.policy = std::move(p),
                                       .cancel = ctx.cancel,
                                       .progress = progress,
                                       .stop = nullptr,
                                       .global_excludes = global_excludes(ctx)},
                   ctx.blocking, std::move(definition)});
    case NativeTool::ListDir:
      return std::make_shared<mirel_core::tool::ToolAdapter<ListDirTool>>(
          ListDirTool{list_dir::ListContext{std::move(p), ctx.cancel, nullptr, global_excludes(ctx)}, ctx.blocking,
                      std::move(definition)});
    default:
      return nullptr;
  }
}

}  // namespace dovek_tools::workspace_tools
