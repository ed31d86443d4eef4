#include "dovek-tools/builtin/workspace_tools/tools.h"
#include "dovek-tools/workspace/grep/rg.h"
#include "dovek-tools/workspace/grep/search.h"
#include "env/environment.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::workspace_tools {

namespace {

using mirel_core::completion::request::ToolDefinition;

struct GrepTool {
  static constexpr std::string_view kName = "grep";
  using Args = grep::GrepArgs;
  using Output = std::string;
  using Error = grep::GrepError;
  grep::GrepRun run;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto op = grep::run(run, std::move(args));
    co_return co_await std::move(op);
  }
};

std::optional<std::filesystem::path> rg_of(const registry::ToolContext& ctx) {
  // Looked up once per process along the start-up PATH (absolute entries only); a session with
  // an environment of its own looks along its PATH.
  static const std::optional<std::filesystem::path> startup = [] {
    auto path = process_environment().get("PATH");
    return grep::find_rg(path ? *path : std::string_view());
  }();
  if (!ctx.environment) return startup;
  auto path = ctx.environment->get("PATH");
  return grep::find_rg(path ? *path : std::string_view());
}

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> grep_tool(
    const registry::ToolContext& ctx, path_policy::PathPolicy p,
    const std::shared_ptr<const path_policy::CredentialFence>& fence, registry::ToolChunkTx progress,
    ToolDefinition definition) {
  grep::GrepRun run{std::move(p), fence, rg_of(ctx), ctx.cancel, progress, std::nullopt};
  if (ctx.environment) run.env = *ctx.environment;
  run.blocking = ctx.blocking;
  return std::make_shared<mirel_core::tool::ToolAdapter<GrepTool>>(GrepTool{std::move(run), std::move(definition)});
}

}  // namespace dovek_tools::workspace_tools
