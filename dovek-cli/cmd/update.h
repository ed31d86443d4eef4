#pragma once

// `velmora update`: updates the program on this machine, then brings the per-user Dovek daemon
// onto the new version. Runs before the configuration is loaded.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora-program/cli.h"
#include "velmora-program/error.h"
#include "velmora-program/update_run.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cmd::update {

// "==> " and `text` as one line on standard output, flushed; failures are ignored.
void print_step(std::string_view text);

// The line of one progress step of the install.
void progress_message(const dovek_updater::UpdateProgress& event);

// Restarts a running daemon of `paths` onto `program` through its `app-server update`; with
// `quiet` nothing is printed and the child's output is discarded. No daemon: nothing to do.
[[nodiscard]] std::expected<void, velmora_program::CliError> update_daemon(const std::filesystem::path& program,
                                                                           const dovek_config::paths::Paths& paths,
                                                                           bool quiet,
                                                                           const dovek_env::Environment& env);

// Prints what `outcome` means for the user and gives the exit status.
int report(const velmora_program::update_run::UpdateOutcome& outcome, std::FILE* out, std::FILE* err);

// The command; `install` is the platform's installer.
[[nodiscard]] std::expected<int, velmora_program::CliError> run(
    const velmora_program::UpdateArgs& args, const dovek_config::paths::Paths& paths, const dovek_env::Environment& env,
    const velmora_program::update_run::Install& install = velmora_program::update_run::platform_install);

}  // namespace velmora::cmd::update
