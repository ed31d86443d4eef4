/*
 * Clears a path, listens on it and hands the descriptor to an executor's listener, returning the
 * first I/O error. Nothing is rolled back: once the old entry is removed, a later failure does not
 * restore it.
 */
#include "dovek-cli/cmd/app_server/control_socket.h"

#include "async/awaitable.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/unix_socket.h"

namespace velmora::cmd::app_server::daemon {

std::expected<dovek_async::UnixListener, dovek_fs::io::IoError> bind_control_socket(dovek_async::Executor ex,
                                                                                    const std::filesystem::path& path) {
  // A file left by a dead daemon is simply replaced: the caller holds the daemon lock.
  if (auto removed = dovek_fs::file::remove_file(path);
      !removed && removed.error().kind() != dovek_fs::io::ErrorKind::NotFound)
    return std::unexpected(removed.error());
  auto fd = dovek_fs::unix_socket::listen(path, 0600);
  if (!fd) return std::unexpected(fd.error());
  // The listener now owns the descriptor, so the failure path below closes it through the
  // listener.
  dovek_async::UnixListener listener(std::move(ex), *fd);
  if (auto ok = dovek_fs::file::set_mode(path, 0600); !ok) {
    listener.close();
    return std::unexpected(ok.error());
  }
  return listener;
}

}  // namespace velmora::cmd::app_server::daemon
