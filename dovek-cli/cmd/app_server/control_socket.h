#pragma once

// Binding a daemon socket: the control socket, the remote-control socket and a parent host's
// own socket are all bound this way, and only while the daemon lock is held.

#include <expected>
#include <filesystem>

#include "async/fwd.h"
#include "async/unix_listener.h"
#include "fs/io_error.h"

namespace velmora::cmd::app_server::daemon {

// Replaces whatever is at `path` with a listening socket that only this user can open (mode
// 0600 from the moment it exists), registered with `ex`'s reactor.
[[nodiscard]] std::expected<dovek_async::UnixListener, dovek_fs::io::IoError> bind_control_socket(
    dovek_async::Executor ex, const std::filesystem::path& path);

}  // namespace velmora::cmd::app_server::daemon
