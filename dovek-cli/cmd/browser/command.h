#pragma once

// `velmora browser`: the Pelko browser's installation, checks and access switches, and Chrome's
// access switch. Runs before the start-up's configuration: each subcommand that needs
// config.toml reads it from the state root it is given.

#include <expected>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cmd::browser {

[[nodiscard]] std::expected<void, velmora_program::CliError> run(const velmora_program::BrowserCommand& command,
                                                                 const dovek_config::paths::Paths& paths,
                                                                 const dovek_env::Environment& env);

}  // namespace velmora::cmd::browser
