#pragma once

// `velmora app-server` without a subcommand: the app-server over standard input and output for
// one parent process, or with `--listen unix` the daemon on its control socket.

#include <expected>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-cli/cli.h"
#include "dovek-cli/error.h"

namespace dovek_env {
class Environment;
}

namespace velmora::cmd::app_server {

[[nodiscard]] std::expected<void, CliError> serve(const AppServerArgs& args, const dovek_config::paths::Paths& paths,
                                                  const dovek_config::Config& config);

}  // namespace velmora::cmd::app_server
