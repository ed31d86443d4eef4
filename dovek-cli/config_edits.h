#pragma once

// Small changes to a loaded configuration that callers make while they hold config.lock, before
// they save it: MCP server switches, the chosen model, and workspace trust from a client. They
// change the record in memory or refuse, leaving it unchanged.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/model_options.h"
#include "dovek-cli/error.h"
#include "dovek-cli/trust_command.h"

namespace dovek_config {
struct Config;
}

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::chat_dispatcher {

// "builtin/computer-use", then a configured server of exactly that name, then "playwright",
// "builtin/pelko" and "builtin/chrome"; anything else is an unknown server.
[[nodiscard]] std::expected<void, CliError> set_mcp_server_enabled(dovek_config::Config& config, std::string_view name,
                                                                   bool enabled);

// The picker hands over the provider, the model and its speed tier together.
void apply_model_selection(dovek_config::Config& config, std::string provider, std::string model,
                           dovek_config::model_options::Speed service_tier);

}  // namespace velmora::cmd::chat_dispatcher

namespace velmora::trust {

// The trust target of `workspace` when it still equals `expected_scope` and is not the root.
[[nodiscard]] std::expected<dovek_config::trust::TrustTarget, CliError> check_trust_scope(
    std::string_view workspace, std::string_view expected_scope, const dovek_env::Environment& env);

// The check again (under the caller's lock), then the level recorded; the resulting view.
[[nodiscard]] std::expected<cmd::trust::TrustView, CliError> apply_trust_change(dovek_config::Config& config,
                                                                                std::string_view workspace,
                                                                                std::string_view expected_scope,
                                                                                bool trusted,
                                                                                const dovek_env::Environment& env);

}  // namespace velmora::trust
