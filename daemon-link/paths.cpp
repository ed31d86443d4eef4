#include "daemon-link/paths.h"

#include "fs/file.h"
#include "log/log.h"

namespace dovek_daemon_link {

DaemonPaths DaemonPaths::create(const std::filesystem::path& state_root) {
  auto dir = state_root / "app-server";
  return {.dir = dir,
          .control_socket = dir / "control.sock",
          .remote_control_socket = dir / "remote-control.sock",
          .lock = dir / "daemon.lock",
          .log = dir / "daemon.log",
          .stop_marker = dir / "stopped"};
}

// The marker is a file: a folder at its path, even an empty one, is not removed.
void clear_stop_marker(const std::filesystem::path& path) {
  auto removed = dovek_fs::file::remove_file(path);
  if (removed || removed.error().kind() == dovek_fs::io::ErrorKind::NotFound) return;
  dovek_log::warn("velmora::cmd::app_server::daemon", "could not clear the daemon's stop marker",
                  {{"error", removed.error().message()}});
}

}  // namespace dovek_daemon_link
