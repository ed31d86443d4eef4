#include "dovek-cli/config_edits.h"

#include "config/config.h"
#include "fs/path.h"

namespace velmora::cmd::chat_dispatcher {

std::expected<void, CliError> set_mcp_server_enabled(dovek_config::Config& config, std::string_view name,
                                                     bool enabled) {
  if (name == "builtin/computer-use") {
    config.computer.enabled = enabled;
    return {};
  }
  // A configured server wins over the built-in names that follow.
  if (config.mcp) {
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

}  // namespace velmora::cmd::chat_dispatcher

namespace velmora::trust {

std::expected<dovek_config::trust::TrustTarget, CliError> check_trust_scope(std::string_view workspace,
                                                                            std::string_view expected_scope,
                                                                            const dovek_env::Environment& env) {
  auto target = cmd::trust::canonical_trust_target(workspace, env);
  if (!target) return std::unexpected(target.error());
  std::filesystem::path expected{std::string(expected_scope)};
  if (!dovek_fs::path::same_components(target->root, expected) || !dovek_fs::path::file_name(target->root))
    return std::unexpected(CliError("workspace trust scope changed or is too broad"));
  return std::move(*target);
}

std::expected<cmd::trust::TrustView, CliError> apply_trust_change(dovek_config::Config& config,
                                                                  std::string_view workspace,
                                                                  std::string_view expected_scope, bool trusted,
                                                                  const dovek_env::Environment& env) {
  auto target = check_trust_scope(workspace, expected_scope, env);
  if (!target) return std::unexpected(target.error());
  auto level = trusted ? dovek_config::trust::TrustLevel::Trusted : dovek_config::trust::TrustLevel::Untrusted;
  if (auto ok = config.persist_trust(target->root, level); !ok)
    return std::unexpected(CliError(ok.error().to_string()));
  return cmd::trust::trust_view(config, *target);
}

}  // namespace velmora::trust
