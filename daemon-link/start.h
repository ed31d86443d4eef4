#pragma once

// Starting the Dovek daemon (this program as `app-server --listen unix`, detached in a process
// group of its own) and waiting until it serves, and connecting to a running one.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "async/fwd.h"
#include "daemon-link/paths.h"
#include "env/environment.h"
#include "fs/file.h"
#include "velmora-program/error.h"

namespace dovek_daemon_link {

// What a started daemon runs as.
struct Launch {
  // Empty: this program's own file.
  std::filesystem::path executable;
  // The daemon's whole environment; its HOME (absolute) is also its working folder.
  dovek_env::Environment env;
};

// Starts a daemon and waits, checking every 25 ms, until its control socket accepts and its lock
// names a holder: that holder's pid (another daemon's, when one won a race). The child is never
// waited for nor stopped: one that is slow keeps starting after a time-out, into `daemon.log`.
[[nodiscard]] dovek_async::Async<std::expected<uint32_t, velmora_program::CliError>> spawn_daemon(
    DaemonPaths paths, std::chrono::steady_clock::duration timeout, Launch launch);

// A connection to the control socket of the daemon of `state_root`, or the system's error.
[[nodiscard]] std::expected<dovek_fs::file::Fd, velmora_program::CliError> connect_control(
    const std::filesystem::path& state_root);

}  // namespace dovek_daemon_link
