#pragma once

// The daemon's remote-control set-up: the supervisor with the factory of the hosts it runs.

#include <memory>

#include "config/config.h"
#include "config/paths.h"
#include "dovek-remote/supervisor.h"

namespace velmora::cmd::app_server::daemon {

// The serve loop's host for one set of settings, at the relay of the configured managed-agents
// address. This program does not speak to the relay yet, so a host with a valid address fails
// with the sentence that says so; the supervisor shows either failure as stopped.
[[nodiscard]] dovek_remote::supervisor::HostFactory make_host(const dovek_config::Config& config);

// The daemon's supervisor over the settings under `paths`; `hosts` replaces make_host when set.
[[nodiscard]] std::shared_ptr<dovek_remote::supervisor::Supervisor> remote_supervisor(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config,
    dovek_remote::supervisor::HostFactory hosts);

}  // namespace velmora::cmd::app_server::daemon
