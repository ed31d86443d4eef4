#pragma once

// Workspace trust changed by a client, made while the caller holds config.lock, before it saves the
// configuration: the record changes in memory or the change is refused, leaving it unchanged.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "dovek-cli/trust_command.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
}

namespace dovek_env {
class Environment;
}

namespace velmora::trust {

// The trust target of `workspace` when it still equals `expected_scope` and is not the root.
[[nodiscard]] std::expected<dovek_config::trust::TrustTarget, velmora_program::CliError> check_trust_scope(
    std::string_view workspace, std::string_view expected_scope, const dovek_env::Environment& env);

// The check again (under the caller's lock), then the level recorded; the resulting view.
[[nodiscard]] std::expected<cmd::trust::TrustView, velmora_program::CliError> apply_trust_change(
    dovek_config::Config& config, std::string_view workspace, std::string_view expected_scope, bool trusted,
    const dovek_env::Environment& env);

}  // namespace velmora::trust
