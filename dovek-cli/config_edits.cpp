/*
 * Turns a client's trust choice into a record in the Config it is given. The scope the client
 * expects must still match before the record changes, and both the record and the returned view
 * use the target found by that check.
 */
#include "dovek-cli/config_edits.h"

#include "config/config.h"
#include "velmora-program/trust_boundary.h"

namespace velmora::trust {

std::expected<dovek_config::trust::TrustTarget, velmora_program::CliError> check_trust_scope(
    std::string_view workspace, std::string_view expected_scope, const dovek_env::Environment& env) {
  return velmora_program::trust_boundary::expected_trust_target(
      std::filesystem::path(std::string(workspace)), std::filesystem::path(std::string(expected_scope)), env);
}

std::expected<cmd::trust::TrustView, velmora_program::CliError> apply_trust_change(dovek_config::Config& config,
                                                                                   std::string_view workspace,
                                                                                   std::string_view expected_scope,
                                                                                   bool trusted,
                                                                                   const dovek_env::Environment& env) {
  auto target = check_trust_scope(workspace, expected_scope, env);
  // Returning here, before persist_trust, keeps a refused scope from touching the record.
  if (!target) return std::unexpected(target.error());
  // Untrusted is recorded as a level of its own, not by removing the entry.
  auto level = trusted ? dovek_config::trust::TrustLevel::Trusted : dovek_config::trust::TrustLevel::Untrusted;
  // Recorded under the target's root, not the workspace text the client sent.
  if (auto ok = config.persist_trust(target->root, level); !ok)
    return std::unexpected(velmora_program::CliError(ok.error().to_string()));
  return cmd::trust::trust_view(config, *target);
}

}  // namespace velmora::trust
