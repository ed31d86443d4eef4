/*
 * Maps an MCP server name to the one enabled flag that stands for it, and replaces the default
 * model choice as a unit. Neither function saves or locks anything itself.
 */
#include "velmora-program/settings_edits.h"

#include "config/config.h"

namespace velmora_program::settings_edits {

std::expected<void, CliError> set_mcp_server_enabled(dovek_config::Config& config, std::string_view name,
                                                     bool enabled) {
  if (name == "builtin/computer-use") {
    config.computer.enabled = enabled;
    return {};
  }
  // A configured server wins over the built-in names that follow.
  if (config.mcp) {
    // If a configured server is itself called "playwright", its own flag changes here and
    // config.playwright.enabled keeps its value.
    if (auto it = config.mcp->servers.find(std::string(name)); it != config.mcp->servers.end()) {
      it->second.enabled = enabled;
      return {};
    }
  }
  if (name == "playwright") {
    config.playwright.enabled = enabled;
  } else if (name == "builtin/pelko") {
    config.browser.enabled = enabled;
  } else if (name == "builtin/chrome") {
    config.browser.chrome_enabled = enabled;
  } else {
    // Reached only when no branch has assigned anything, which is what keeps the configuration
    // unchanged on a refusal.
    return std::unexpected(CliError("unknown MCP server '" + std::string(name) + "'"));
  }
  return {};
}

void apply_model_selection(dovek_config::Config& config, std::string provider, std::string model,
                           dovek_config::model_options::Speed service_tier) {
  config.default_model_provider = std::move(provider);
  config.default_model = std::move(model);
  config.service_tier = service_tier;
}

}  // namespace velmora_program::settings_edits
