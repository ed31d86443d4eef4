#pragma once

// `velmora app-server` without a subcommand: the app-server over standard input and output for
// one parent process, or with `--listen unix` the daemon on its control socket.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/memory/server_memory.h"
#include "dovek-app-server/server.h"
#include "dovek-remote/supervisor.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_env {
class Environment;
}
namespace dovek_async {
class Runtime;
}

namespace velmora::cmd::app_server {

struct DaemonInputs {
  dovek_config::paths::Paths paths;
  dovek_config::Config config;
  dovek_app_server::server::Server::Credentials credentials;
  std::string name;
  // The daemon's memory; with every switch off it has none.
  dovek_app_server::memory::Policy memory{};
  // Set by the caller (a signal) or by the hub's stop: the daemon's clients end and it returns.
  dovek_app_server::daemon::ShutdownFlag shutdown;
  // Told the server once the daemon accepts clients; tests reach its hub through it.
  std::function<void(const std::shared_ptr<dovek_app_server::server::Server>&)> serving;
  // The hosts remote control runs; unset, the daemon's own.
  dovek_remote::supervisor::HostFactory remote_hosts;
};

// The daemon on its control socket, on `runtime`: the daemon lock of the state root first (one
// daemon per root), the socket, a stoppable shared hub with its reaper, then the clients until the
// shutdown flag, while the sessions an update's restart left to carry on are reopened beside them;
// then every client ends, the hub is stopped and shut down, and the lock goes last.
[[nodiscard]] std::expected<void, velmora_program::CliError> run_daemon(dovek_async::Runtime& runtime,
                                                                        DaemonInputs inputs);

// For a server on standard input and output on `runtime`: a SIGTERM or a SIGHUP sets `stop`, so the
// server ends as at its input's end and no command of a turn outlives it; an interrupt ends it at
// once, by the signal, after killing the commands and servers its turns started, which lead
// process groups of their own that the terminal's interrupt does not reach (unless the process
// was started with the interrupt ignored, which it keeps).
void end_on_signals(dovek_async::Runtime& runtime, const dovek_app_server::daemon::ShutdownFlag& stop);

// `SEARCH_API_V2_URL`, when set and not blank once trimmed, replaces the configured search
// address of `config`.
void apply_search_override(dovek_config::Config& config, const dovek_env::Environment& env);

// Pending token refreshes are awaited before it returns.
[[nodiscard]] std::expected<void, velmora_program::CliError> serve(const velmora_program::AppServerArgs& args,
                                                                   const dovek_config::paths::Paths& paths,
                                                                   dovek_config::Config config,
                                                                   const dovek_env::Environment& env,
                                                                   dovek_app_server::memory::Policy memory);

}  // namespace velmora::cmd::app_server
