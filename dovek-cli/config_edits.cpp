#include "dovek-cli/config_edits.h"

#include "config/config.h"
#include "fs/path.h"

namespace velmora::trust {

std::expected<dovek_config::trust::TrustTarget, velmora_program::CliError> check_trust_scope(
    std::string_view workspace, std::string_view expected_scope, const dovek_env::Environment& env) {
  auto target = cmd::trust::canonical_trust_target(workspace, env);
  if (!target) return std::unexpected(target.error());
  std::filesystem::path expected{std::string(expected_scope)};
  if (!dovek_fs::path::same_components(target->root, expected) || !dovek_fs::path::file_name(target->root))
    return std::unexpected(velmora_program::CliError("workspace trust scope changed or is too broad"));
  return std::move(*target);
}

std::expected<cmd::trust::TrustView, velmora_program::CliError> apply_trust_change(dovek_config::Config& config,
                                                                                   std::string_view workspace,
                                                                                   std::string_view expected_scope,
                                                                                   bool trusted,
                                                                                   const dovek_env::Environment& env) {
  auto target = check_trust_scope(workspace, expected_scope, env);
  if (!target) return std::unexpected(target.error());
  auto level = trusted ? dovek_config::trust::TrustLevel::Trusted : dovek_config::trust::TrustLevel::Untrusted;
  if (auto ok = config.persist_trust(target->root, level); !ok)
    return std::unexpected(velmora_program::CliError(ok.error().to_string()));
  return cmd::trust::trust_view(config, *target);
}

}  // namespace velmora::trust
