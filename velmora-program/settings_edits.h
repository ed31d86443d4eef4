#pragma once

// Small changes to a loaded configuration that callers make while they hold config.lock, before
// they save it: MCP server switches and the chosen model. They change the record in memory or
// refuse, leaving it unchanged.

#include <expected>
#include <string>
#include <string_view>

#include "config/model_options.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
}

namespace velmora_program::settings_edits {

// "builtin/computer-use", then a configured server of exactly that name, then "playwright",
// "builtin/pelko" and "builtin/chrome"; anything else is an unknown server.
[[nodiscard]] std::expected<void, CliError> set_mcp_server_enabled(dovek_config::Config& config, std::string_view name,
                                                                   bool enabled);

// The picker hands over the provider, the model and its speed tier together.
void apply_model_selection(dovek_config::Config& config, std::string provider, std::string model,
                           dovek_config::model_options::Speed service_tier);

}  // namespace velmora_program::settings_edits
