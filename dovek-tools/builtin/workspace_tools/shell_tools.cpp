/*
 * Makes the tool objects for starting a shell command, waiting for it, writing to its input and
 * stopping it. One class template covers all four, filled in with an argument type, the function
 * that does the work and the tool's name. They share the process manager of the context, which is
 * how a later call can reach a process that an earlier one started.
 */
#include "dovek-tools/builtin/workspace_tools/tools.h"
#include "dovek-tools/workspace/shell/tool.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::workspace_tools {

namespace {

using mirel_core::completion::request::ToolDefinition;

// `Run` and `Name` are template arguments, so each tool becomes a type of its own with a fixed
// `kName`.
template <class A, dovek_async::Async<shell::ShellResult> (*Run)(shell::ShellContext, A), const std::string_view* Name>
struct ShellTool {
  static constexpr std::string_view kName = *Name;
  using Args = A;
  using Output = std::string;
  using Error = shell::ShellError;
  shell::ShellContext ctx;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // `Run` takes the context by value, so each call works on a copy and the tool's own stays
    // unchanged.
    auto op = Run(ctx, std::move(args));
    co_return co_await std::move(op);
  }
};

template <class A, dovek_async::Async<shell::ShellResult> (*Run)(shell::ShellContext, A), const std::string_view* Name>
std::shared_ptr<const mirel_core::tool::ToolDyn> make(shell::ShellContext ctx, ToolDefinition def) {
  using T = ShellTool<A, Run, Name>;
  return std::make_shared<mirel_core::tool::ToolAdapter<T>>(T{std::move(ctx), std::move(def)});
}

// Their addresses serve as template arguments, which requires objects with static storage; a local
// variable would not compile.
constexpr std::string_view kShell = "shell", kShellWait = "shell_wait", kWriteStdin = "write_stdin",
                           kShellStop = "shell_stop";

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> shell_tool(NativeTool tool, const registry::ToolContext& ctx,
                                                            std::optional<path_policy::PathPolicy> policy,
                                                            registry::ToolChunkTx progress, ToolDefinition definition) {
  // `policy` is empty for all but `Shell`, as `build` passes it.
  shell::ShellContext sc{.default_cwd = ctx.workspace_root,
                         .policy = std::move(policy),
                         .cancel = ctx.cancel,
                         .manager = ctx.shell_processes,
                         .progress = progress,
                         .canvas = ctx.canvas_manager};
  switch (tool) {
    case NativeTool::Shell:
      // The compiler checks that the argument type fits the function, but not that the name does.
      // A wrong name in one of these lines would still compile.
      return make<shell::ShellArgs, shell::run_shell, &kShell>(std::move(sc), std::move(definition));
    case NativeTool::ShellWait:
      return make<shell::ShellWaitArgs, shell::run_shell_wait, &kShellWait>(std::move(sc), std::move(definition));
    case NativeTool::WriteStdin:
      return make<shell::WriteStdinArgs, shell::run_write_stdin, &kWriteStdin>(std::move(sc), std::move(definition));
    case NativeTool::ShellStop:
      return make<shell::ShellStopArgs, shell::run_shell_stop, &kShellStop>(std::move(sc), std::move(definition));
    default:
      return nullptr;
  }
}

}  // namespace dovek_tools::workspace_tools
