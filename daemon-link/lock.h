#pragma once

// The one-instance lock of a state root's daemon: `app-server/daemon.lock`, held with an
// exclusive advisory lock for as long as its file stays open, and holding the holder's pid.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "daemon-link/paths.h"
#include "fs/file.h"
#include "velmora-program/error.h"

namespace dovek_daemon_link {

inline constexpr std::string_view kAlreadyRunning = "A Dovek daemon is already running";

// Makes `dir` with its missing parents and sets it to owner-only (0700).
[[nodiscard]] std::expected<void, velmora_program::CliError> make_private_dir(const std::filesystem::path& dir);

// Makes the `app-server` folder (0700), opens `daemon.lock` without truncating it, takes the
// lock without waiting, then writes the process id, without a line end, as the whole content.
// Any failure to lock is kAlreadyRunning; other failures are the system's error.
[[nodiscard]] std::expected<dovek_fs::file::Fd, velmora_program::CliError> acquire_lock(const DaemonPaths& paths);

inline constexpr std::string_view kStillStarting = "The Dovek daemon is still starting; try again";
inline constexpr std::string_view kInvalidPid = "The Dovek daemon lock holds an invalid pid";

// The pid of the daemon that holds the lock at `lock`; none when the file is missing or nobody
// holds its lock (whatever it contains). The file is never created, and the lock is only tried,
// shared, so that lookers at the same moment do not take each other for a daemon.
// A held lock whose content is not a decimal number is kStillStarting: the daemon takes the lock
// before it writes its pid.
[[nodiscard]] std::expected<std::optional<uint32_t>, velmora_program::CliError> read_lock_pid(
    const std::filesystem::path& lock);

}  // namespace dovek_daemon_link
