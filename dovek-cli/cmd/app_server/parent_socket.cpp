/*
 * Decides whether a Unix socket path may be bound, moving from the text of the path to its folder
 * and then to whatever is at the path, and stopping at the first check that fails. These checks
 * only look: they create, remove and bind nothing, and a trial connection tells a live server from
 * a leftover socket file. File-system errors leave here as a CliError carrying their own message.
 */
#include "dovek-cli/cmd/app_server/parent_socket.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/entry.h"
#include "fs/unix_socket.h"

namespace velmora::cmd::app_server::parent {

namespace {

velmora_program::CliError os_error(const dovek_fs::io::IoError& e) { return velmora_program::CliError(e.message()); }

// Whether a server accepts connections on the socket file: false when the connection is refused.
[[nodiscard]] std::expected<bool, dovek_fs::io::IoError> socket_listening(const std::filesystem::path& path) {
  auto connected = dovek_fs::unix_socket::connect(path);
  if (connected) return true;
  // Only a refusal proves that nobody listens. Another failure, such as a missing permission,
  // stays an error so that it is not mistaken for a stale file.
  if (connected.error().raw_os_error() == ECONNREFUSED) return false;
  return std::unexpected(connected.error());
}

}  // namespace

std::expected<void, velmora_program::CliError> check_parent_socket(const std::filesystem::path& socket,
                                                                   const dovek_fs::file::Fd& lock) {
  if (socket.empty() || !socket.native().starts_with('/'))
    return std::unexpected(velmora_program::CliError("Parent socket must be absolute"));
  if (socket == socket.root_path() || !socket.has_relative_path())
    return std::unexpected(velmora_program::CliError("Parent socket has no directory"));
  const std::filesystem::path folder = socket.parent_path();
  // The link itself is examined, so a symlink to a private folder fails the directory test below.
  auto folder_meta = dovek_fs::file::symlink_status(folder);
  if (!folder_meta) return std::unexpected(os_error(folder_meta.error()));
  auto lock_meta = dovek_fs::file::status(lock);
  if (!lock_meta) return std::unexpected(os_error(lock_meta.error()));
  // The mask keeps the sticky and set-id bits, so 01700 is refused just as 0755 is.
  if (!S_ISDIR(folder_meta->st_mode) || (folder_meta->st_mode & 07777) != 0700 ||
      folder_meta->st_uid != lock_meta->st_uid)
    return std::unexpected(velmora_program::CliError("Parent socket directory must be private"));

  auto socket_meta = dovek_fs::file::symlink_status(socket);
  if (!socket_meta) {
    if (socket_meta.error().kind() == dovek_fs::io::ErrorKind::NotFound) return {};
    return std::unexpected(os_error(socket_meta.error()));
  }
  if (!S_ISSOCK(socket_meta->st_mode) || socket_meta->st_uid != folder_meta->st_uid)
    return std::unexpected(velmora_program::CliError("Parent endpoint is not an owned socket"));
  auto listening = socket_listening(socket);
  if (!listening) return std::unexpected(os_error(listening.error()));
  if (*listening) return std::unexpected(velmora_program::CliError("Another parent runtime is listening"));
  return {};
}

}  // namespace velmora::cmd::app_server::parent
