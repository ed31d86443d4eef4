#pragma once

// The one-instance lock of a state root's daemon: `app-server/daemon.lock`, held with an
// exclusive advisory lock for as long as its file stays open, and holding the holder's pid.

#include <expected>

#include "dovek-cli/cmd/app_server/daemon_paths.h"
#include "dovek-cli/error.h"
#include "fs/file.h"

namespace velmora::cmd::app_server::daemon {

inline constexpr std::string_view kAlreadyRunning = "A Dovek daemon is already running";

// Makes the `app-server` folder (0700), opens `daemon.lock` without truncating it, takes the
// lock without waiting, then writes the process id, without a line end, as the whole content.
// Any failure to lock is kAlreadyRunning; other failures are the system's error.
[[nodiscard]] std::expected<dovek_fs::file::Fd, CliError> acquire_lock(const DaemonPaths& paths);

}  // namespace velmora::cmd::app_server::daemon
