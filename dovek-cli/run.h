#pragma once

// The start-up run: the commands that answer before any state is read, then the start-up phases
// in their fixed order, the dispatch, and the orderly shutdown of telemetry and logging.

#include <expected>
#include <memory>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_env {
class Environment;
}
namespace velmora_program::startup_timing {
class StartupTiming;
}

namespace velmora::cli {

// The exit status of the chosen command, or the error that ends the process with status 1.
// `work`: a runtime made ahead for the command's own work (a one-shot run's), or none.
[[nodiscard]] std::expected<int, velmora_program::CliError> run(velmora_program::Cli cli,
                                                                velmora_program::startup_timing::StartupTiming& timing,
                                                                const dovek_env::Environment& env,
                                                                std::shared_ptr<dovek_async::Runtime> work = nullptr);

// The error of a command that reached a dispatch without a branch for it: every command has
// one, so this is a fault of the program, named by the command.
std::string no_branch(const velmora_program::Cli& cli);

}  // namespace velmora::cli
