#include "daemon-link/paths.h"

#include <system_error>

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

void clear_stop_marker(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    dovek_log::warn("velmora::cmd::app_server::daemon", "could not clear the daemon's stop marker",
                    {{"error", ec.message()}});
}

}  // namespace dovek_daemon_link
