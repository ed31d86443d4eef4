#include "dovek-tools/workspace_tools.h"

#include "async/waiters.h"
#include "dovek-tools/apply_patch/tool.h"
#include "dovek-tools/find/search.h"
#include "dovek-tools/grep/rg.h"
#include "dovek-tools/grep/search.h"
#include "dovek-tools/list_dir/list.h"
#include "dovek-tools/read_file/cache.h"
#include "dovek-tools/read_file/tool.h"
#include "dovek-tools/shell/tool.h"
#include "dovek-tools/view_image/tool.h"
#include "env/environment.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

#include <mutex>
#include <thread>

namespace dovek_tools::workspace_tools {

namespace {

// Runs blocking work on a thread of its own; the awaiting call resumes when it is done.
template <class T>
dovek_async::Async<T> run_on_thread(std::function<T()> f) {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  };
  auto s = std::make_shared<State>();
  std::thread([s, f = std::move(f)]() mutable {
    T r = f();
    {
      std::lock_guard lock(s->mu);
      s->value = std::move(r);
    }
    s->waiters->notify_all();
  }).detach();
  std::function<bool()> ready = [s] {
    std::lock_guard lock(s->mu);
    return s->value.has_value();
  };
  auto op = dovek_async::wait_until(s->waiters, std::move(ready));
  co_await std::move(op);
  std::lock_guard lock(s->mu);
  co_return std::move(*s->value);
}

// Raises the stop flag when the call ends or is dropped.
struct StopOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~StopOnExit() { flag->store(true); }
};

std::optional<std::filesystem::path> global_excludes(const registry::ToolContext& ctx) {
  auto xdg = process_environment().get("XDG_CONFIG_HOME");
  return find::default_global_excludes(ctx.home, xdg ? std::optional<std::string>(*xdg) : std::nullopt);
}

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

struct FindTool {
  static constexpr std::string_view kName = "find";
  using Args = find::FindArgs;
  using Output = std::string;
  using Error = find::FindError;
  find::SearchContext ctx;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    if (args.limit == 0) co_return std::unexpected(Error{Error::Invalid{"limit must be at least 1"}});
    if (args.path.size() > 4096 || (args.glob && args.glob->size() > 4096) ||
        (args.pattern && args.pattern->size() > 4096))
      co_return std::unexpected(Error{Error::Invalid{"path/glob/query must each be at most 4 KiB; shorten the input"}});
    find::SearchContext c = ctx;
    c.stop = std::make_shared<std::atomic<bool>>(false);
    StopOnExit guard{c.stop};
    std::function<std::expected<Output, Error>()> work = [c, args] { return find::search(c, args); };
    auto op = run_on_thread(std::move(work));
    co_return co_await std::move(op);
  }
};

struct ListDirTool {
  static constexpr std::string_view kName = "list_dir";
  using Args = list_dir::ListDirArgs;
  using Output = std::string;
  using Error = list_dir::ListDirError;
  list_dir::ListContext ctx;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    if (args.limit == 0) co_return std::unexpected(Error{Error::Invalid{"limit must be at least 1"}});
    if (args.path.size() > 4096 || (args.glob && args.glob->size() > 4096))
      co_return std::unexpected(Error{Error::Invalid{"path/glob must each be at most 4 KiB; shorten the input"}});
    list_dir::ListContext c = ctx;
    c.stop = std::make_shared<std::atomic<bool>>(false);
    StopOnExit guard{c.stop};
    std::function<std::expected<Output, Error>()> work = [c, args] { return list_dir::list(c, args); };
    auto op = run_on_thread(std::move(work));
    co_return co_await std::move(op);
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
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    co_return view_image::call(args, policy, images);
  }
};

template <class A, dovek_async::Async<shell::ShellResult> (*Run)(shell::ShellContext, A), const std::string_view* Name>
struct ShellTool {
  static constexpr std::string_view kName = *Name;
  using Args = A;
  using Output = std::string;
  using Error = shell::ShellError;
  shell::ShellContext ctx;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto op = Run(ctx, std::move(args));
    co_return co_await std::move(op);
  }
};

template <class A, dovek_async::Async<shell::ShellResult> (*Run)(shell::ShellContext, A), const std::string_view* Name>
std::shared_ptr<const mirel_core::tool::ToolDyn> shell_tool(shell::ShellContext ctx, ToolDefinition def) {
  using T = ShellTool<A, Run, Name>;
  return std::make_shared<mirel_core::tool::ToolAdapter<T>>(T{std::move(ctx), std::move(def)});
}

constexpr std::string_view kShell = "shell", kShellWait = "shell_wait", kWriteStdin = "write_stdin",
                           kShellStop = "shell_stop";

}  // namespace

const dovek_env::Environment& process_environment() {
  static const dovek_env::Environment* env = new dovek_env::Environment(dovek_env::Environment::capture());
  return *env;
}

std::vector<std::string> process_environment_entries() {
  std::vector<std::string> out;
  for (const auto& [k, v] : process_environment().variables()) out.push_back(k + "=" + v);
  return out;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> build(NativeTool tool, const registry::ToolContext& ctx,
                                                       const std::optional<path_policy::PathPolicy>& policy,
                                                       const std::shared_ptr<const path_policy::CredentialFence>& fence,
                                                       registry::ToolChunkTx progress,
                                                       const registry::ToolCallArtifacts& artifacts,
                                                       ToolDefinition definition) {
  switch (tool) {
    case NativeTool::Shell:
    case NativeTool::ShellWait:
    case NativeTool::WriteStdin:
    case NativeTool::ShellStop: {
      if (!ctx.shell_processes) return nullptr;
      std::optional<path_policy::PathPolicy> sp;
      if (tool == NativeTool::Shell && policy) sp = policy->with_recorder(artifacts.touched_paths());
      shell::ShellContext sc{ctx.workspace_root, std::move(sp), ctx.cancel, ctx.shell_processes, progress};
      if (tool == NativeTool::Shell)
        return shell_tool<shell::ShellArgs, shell::run_shell, &kShell>(std::move(sc), std::move(definition));
      if (tool == NativeTool::ShellWait)
        return shell_tool<shell::ShellWaitArgs, shell::run_shell_wait, &kShellWait>(std::move(sc),
                                                                                    std::move(definition));
      if (tool == NativeTool::WriteStdin)
        return shell_tool<shell::WriteStdinArgs, shell::run_write_stdin, &kWriteStdin>(std::move(sc),
                                                                                       std::move(definition));
      return shell_tool<shell::ShellStopArgs, shell::run_shell_stop, &kShellStop>(std::move(sc), std::move(definition));
    }
    default:
      break;
  }
  if (!policy) return nullptr;
  path_policy::PathPolicy p = policy->with_recorder(artifacts.touched_paths());
  if (fence) p = p.with_fence(fence);
  switch (tool) {
    case NativeTool::ReadFile:
      return std::make_shared<mirel_core::tool::ToolAdapter<ReadFileTool>>(
          ReadFileTool{std::move(p), ctx.read_file_cache, std::move(definition)});
    case NativeTool::Grep: {
      // Looked up once per process along the start-up PATH, absolute entries only.
      static const std::optional<std::filesystem::path> rg = [] {
        auto path = process_environment().get("PATH");
        return grep::find_rg(path ? *path : std::string_view());
      }();
      return std::make_shared<mirel_core::tool::ToolAdapter<GrepTool>>(
          GrepTool{grep::GrepRun{std::move(p), fence, rg, ctx.cancel, progress}, std::move(definition)});
    }
    case NativeTool::ApplyPatch:
      return std::make_shared<mirel_core::tool::ToolAdapter<ApplyPatchTool>>(
          ApplyPatchTool{std::move(p), ctx.cancel, progress, std::move(definition)});
    case NativeTool::ViewImage:
      return std::make_shared<mirel_core::tool::ToolAdapter<ViewImageTool>>(
          ViewImageTool{std::move(p), artifacts.images(), std::move(definition)});
    case NativeTool::Find:
      return std::make_shared<mirel_core::tool::ToolAdapter<FindTool>>(
          FindTool{find::SearchContext{std::move(p), ctx.cancel, progress, nullptr, global_excludes(ctx)},
                   std::move(definition)});
    case NativeTool::ListDir:
      return std::make_shared<mirel_core::tool::ToolAdapter<ListDirTool>>(ListDirTool{
          list_dir::ListContext{std::move(p), ctx.cancel, nullptr, global_excludes(ctx)}, std::move(definition)});
    default:
      return nullptr;
  }
}

}  // namespace dovek_tools::workspace_tools
