/*
 * Backs three requests of the interface: saving the service tier, reading the memory scopes and
 * finding the managed-agents address. Failures to save or read come back as errors for the caller
 * to show.
 */
#include "dovek-chat/app/hosting/host_services.h"

#include "config/config.h"
#include "config/paths.h"
#include "dovek-chat/app/memory_view.h"
#include "velmora-program/config_lock.h"

namespace dovek_chat::app::hosting::host_services {

std::expected<void, velmora_program::CliError> set_service_tier(const dovek_config::paths::Paths& paths, uint8_t tier) {
  // The check guards the array index in the callback below: 0 to 3 are valid, 2 saves "fast", and
  // 4 is refused before the config is touched.
  if (tier >= std::size(kServiceTiers)) return std::unexpected(velmora_program::CliError("unknown service tier"));
  return velmora_program::config_lock::update(
      paths, [tier](dovek_config::Config& c) -> std::expected<void, velmora_program::CliError> {
        if (auto ok = c.set("service_tier", kServiceTiers[tier]); !ok)
          return std::unexpected(velmora_program::CliError(ok.error().to_string()));
        return {};
      });
}

std::expected<MemoryOverview, velmora_program::CliError> memory_overview(const MemoryAccess& access) {
  // Tested before the store, so a run with memory switched off gets that reason even when it has
  // no store either.
  if (!access.allowed) return std::unexpected(velmora_program::CliError(std::string(memory_view::kDisabled)));
  if (!access.store) return std::unexpected(velmora_program::CliError(std::string(memory_view::kNotEnabled)));
  auto global = memory_view::scope_view(*access.store, memory_view::MemoryScope::Global);
  if (!global) return std::unexpected(global.error());
  MemoryOverview overview{.global = std::move(*global), .project = std::nullopt};
  if (access.has_project) {
    auto project = memory_view::scope_view(*access.store, memory_view::MemoryScope::Project);
    // A project scope that can't be read fails the whole call; the global scope already read is
    // not returned alone.
    if (!project) return std::unexpected(project.error());
    overview.project = std::move(*project);
  }
  return overview;
}

std::string managed_agents_endpoint(const dovek_config::Config& config) {
  return std::string(config.resolved_managed_agents_url());
}

}  // namespace dovek_chat::app::hosting::host_services
