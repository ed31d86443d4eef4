#include "dovek-runtime/tools.h"

#include "config/config.h"
#include "config/paths.h"

namespace dovek_runtime::tools {

dovek_execution_contracts::dispatch::ToolSurface DesktopFactory::tool_surface() const {
  return dovek_execution_contracts::dispatch::kComputerSurface;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> DesktopFactory::build(
    const dovek_tools::registry::ToolContext& ctx, dovek_tools::registry::ToolChunkTx,
    const dovek_tools::registry::ToolCallArtifacts& artifacts) const {
  return desktop_->build(definition_, ctx, artifacts);
}

std::expected<std::shared_ptr<ToolRegistry>, Error> build_native_registry(const dovek_config::paths::Paths& paths,
                                                                          const dovek_config::Config& config,
                                                                          NativeToolServices services) {
  auto& ctx = services.context;
  if (ctx.shell_processes) {
    auto configured = services.make_toolchain
                          ? ctx.shell_processes->configure_norv(paths.root(), services.make_toolchain)
                          : ctx.shell_processes->configure_norv(paths.root());
    if (!configured) return std::unexpected(Error::shell(configured.error().message()));
  }

  ctx.state_root = paths.root();
  ctx.skills.dir = paths.prompt_root() / "skills";
  ctx.skills.enabled = config.skills ? config.skills->enabled : true;
  ctx.skills.disabled = config.skills ? config.skills->disabled : std::vector<std::string>{};

  auto jobs = paths.project_cron_jobs_file(ctx.workspace_root);
  if (!jobs) return std::unexpected(Error::config(std::move(jobs.error())));
  ctx.cron_jobs_file = std::move(*jobs);

  auto shared = std::make_shared<const dovek_tools::registry::ToolContext>(std::move(ctx));
  std::shared_ptr<ToolRegistry> registry;
  if (services.computer_eval) {
    registry = std::make_shared<ToolRegistry>(std::move(shared));
  } else {
    auto made = ToolRegistry::with_default_tools(std::move(shared));
    if (!made) return std::unexpected(Error::tool_path(made.error().message(), made.error().cause()));
    registry = std::make_shared<ToolRegistry>(std::move(*made));
  }
  return with_desktop(std::move(registry), std::move(services.desktop));
}

std::expected<std::shared_ptr<ToolRegistry>, Error> with_desktop(std::shared_ptr<ToolRegistry> registry,
                                                                 std::shared_ptr<const DesktopServices> desktop) {
  if (!desktop) return registry;
  auto definitions = desktop->tool_definitions();
  if (!definitions) return std::unexpected(Error::desktop_schema(std::move(definitions.error())));
  for (auto& definition : *definitions) {
    // Another holder (the composite dispatch) keeps the registry it has.
    if (registry.use_count() > 1) registry = std::make_shared<ToolRegistry>(*registry);
    std::string name = definition.name;
    registry->insert(std::move(name), std::make_shared<const DesktopFactory>(std::move(definition), desktop));
  }
  return registry;
}

}  // namespace dovek_runtime::tools
