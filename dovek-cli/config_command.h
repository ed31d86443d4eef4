#pragma once

// `velmora config get|set|show` against one state root.

#include <cstdio>
#include <expected>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}

namespace velmora::cmd::config {

// Runs the subcommand; values and the report go to `out`, the "Set" line to `err`.
[[nodiscard]] std::expected<void, velmora_program::CliError> show(const dovek_config::paths::Paths& paths,
                                                                  const velmora_program::ConfigCommand& command,
                                                                  std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace velmora::cmd::config
