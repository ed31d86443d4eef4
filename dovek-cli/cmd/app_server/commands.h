#pragma once

// The subcommands of `velmora app-server` that manage the Dovek daemon from a terminal: start,
// stop, restart, status, update and proxy.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "daemon-link/paths.h"
#include "daemon-link/start.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace velmora::cmd::app_server {

// Runs one of the daemon subcommands; its lines go to `out`.
[[nodiscard]] std::expected<void, velmora_program::CliError> run_command(
    const velmora_program::AppServerCommand& command, const dovek_config::paths::Paths& paths,
    const dovek_config::Config& config, const dovek_env::Environment& env, std::FILE* out = stdout);

// Writes each text it is given to `out` as one line, flushed: the daemon commands' notices.
std::function<void(const std::string&)> line_printer(std::FILE* out);

// The phrases of what a working session is busy with, joined with ", ".
std::string describe_busy_work(const dovek_protocol::v1::WorkingSession& session);

}  // namespace velmora::cmd::app_server

namespace velmora::cmd::app_server::daemon {

// Starts the daemon unless one runs, removing the stop marker first.
[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> start(
    dovek_daemon_link::DaemonPaths paths, dovek_daemon_link::Launch launch, std::FILE* out);
// Marks the daemon stopped, then ends a running one with SIGTERM and waits up to 15 s.
[[nodiscard]] dovek_async::Async<std::expected<void, velmora_program::CliError>> stop(
    dovek_daemon_link::DaemonPaths paths, std::FILE* out);

}  // namespace velmora::cmd::app_server::daemon
