#pragma once

// The subcommands that run before the configuration, the theme, logging, telemetry and the
// sign-in state: they work with a missing or broken config.toml.

#include <variant>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cli {

struct Handled {
  int status = 0;
};
// The subcommand moved back out unchanged: start-up goes on with the configuration.
struct NotEarly {
  velmora_program::Commands command;
};
using EarlyResult = std::variant<Handled, velmora_program::CliError, NotEarly>;

// `no_memory` is the global flag, which only the doctor reads.
[[nodiscard]] EarlyResult run_early_command(velmora_program::Commands command, const dovek_config::paths::Paths& paths,
                                            bool no_memory, const dovek_env::Environment& env);

}  // namespace velmora::cli
