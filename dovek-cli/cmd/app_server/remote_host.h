#pragma once

// The daemon's remote-control set-up: the supervisor with the factory of the hosts it runs.

#include <memory>

#include "config/paths.h"
#include "dovek-remote/supervisor.h"

namespace velmora::cmd::app_server::daemon {

// The serve loop's host for one set of settings. This program does not speak to the relay yet,
// so every host fails with the sentence that says so, which the supervisor shows as stopped.
[[nodiscard]] dovek_remote::supervisor::HostFactory make_host();

// The daemon's supervisor over the settings under `paths`; `hosts` replaces make_host when set.
[[nodiscard]] std::shared_ptr<dovek_remote::supervisor::Supervisor> remote_supervisor(
    const dovek_config::paths::Paths& paths, dovek_remote::supervisor::HostFactory hosts);

}  // namespace velmora::cmd::app_server::daemon
