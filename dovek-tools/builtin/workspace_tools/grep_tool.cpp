/*
 * Makes the grep tool object and settles which search path is used to look for rg. The policy,
 * fence, pool, environment and rg lookup are gathered in one `GrepRun`, which the tool hands to
 * `grep::run` when it is called.
 */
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

// The PATH rg is searched along, with each entry's leading "~" standing for the home folder.
std::string rg_search_path(const dovek_env::Environment& env) {
  // Without a PATH the result is an empty string.
  auto path = env.get("PATH");
  if (!path) return {};
  std::string out;
  std::string_view rest = *path;
  // Handles one entry per turn and writes the colons back in place, so the order is kept. With the
  // home folder /h, "/nowhere:~/bin" becomes "/nowhere:/h/bin".
  for (;;) {
    size_t colon = rest.find(':');
    // On the last entry `colon` is `npos`, and `substr` then takes all that is left.
    out += env.expand_home_entry(rest.substr(0, colon)).native();
    if (colon == std::string_view::npos) return out;
    out += ':';
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::shared_ptr<const mirel_core::tool::ToolDyn> grep_tool(
    const registry::ToolContext& ctx, path_policy::PathPolicy p,
    const std::shared_ptr<const path_policy::CredentialFence>& fence, registry::ToolChunkTx progress,
    ToolDefinition definition, std::shared_ptr<grep::RgDiscovery> rg) {
  grep::GrepRun run{std::move(p), fence, std::nullopt, ctx.cancel, progress, std::nullopt};
  // Set only when the context brings an environment; the search path below falls back to the
  // start-up one instead.
  if (ctx.environment) run.env = *ctx.environment;
  run.blocking = ctx.blocking;
  // Shared with the caller, so what one call finds out about rg can serve later calls that pass
  // the same object.
  run.discovery = std::move(rg);
  // Searched along the PATH of the environment that the first grep call brings.
  run.discovery_path = rg_search_path(environment_of(ctx));
  return std::make_shared<mirel_core::tool::ToolAdapter<GrepTool>>(GrepTool{std::move(run), std::move(definition)});
}

}  // namespace dovek_tools::workspace_tools
