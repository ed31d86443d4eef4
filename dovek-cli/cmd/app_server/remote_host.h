#pragma once

// The daemon's remote-control set-up: the supervisor with the factory of the hosts it runs.

#include <memory>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/server.h"
#include "dovek-remote/supervisor.h"

namespace dovek_remote::maintenance {
class DaemonMaintenance;
}

namespace velmora::cmd::app_server::daemon {

// What the daemon lends the hosts it makes.
struct HostContext {
  std::shared_ptr<dovek_app_server::server::Server> server;
  // The daemon's own credentials (its refresher); remote control pins them to one account.
  dovek_app_server::server::Server::Credentials credentials;
  // Where the relayed streams' tasks run.
  dovek_async::Executor executor;
  // Answers daemon updates asked for through the relay; none: refused.
  std::shared_ptr<dovek_remote::maintenance::DaemonMaintenance> maintenance;
};

// The serve loop's host for one set of settings, at the relay of the configured managed-agents
// address (the built-in one when none is set); an address that is no valid relay address makes
// no host.
[[nodiscard]] dovek_remote::supervisor::HostFactory make_host(const dovek_config::paths::Paths& paths,
                                                              const dovek_config::Config& config, HostContext context);

// The daemon's update procedure as remote control asks for it.
[[nodiscard]] std::shared_ptr<dovek_remote::maintenance::DaemonMaintenance> daemon_maintenance(
    const dovek_config::paths::Paths& paths);

// The daemon's supervisor over the settings under `paths`, on the calling loop, reading them on
// `blocking`; `hosts` replaces make_host when set.
[[nodiscard]] std::shared_ptr<dovek_remote::supervisor::Supervisor> remote_supervisor(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, HostContext context,
    dovek_remote::supervisor::HostFactory hosts, dovek_async::Executor blocking);

}  // namespace velmora::cmd::app_server::daemon
