#pragma once

// Where the Dovek daemon keeps its files, in the `app-server` folder of the state root.

#include <filesystem>

namespace dovek_daemon_link {

struct DaemonPaths {
  std::filesystem::path dir;
  std::filesystem::path control_socket;         // control.sock
  std::filesystem::path remote_control_socket;  // remote-control.sock
  std::filesystem::path lock;                   // daemon.lock
  std::filesystem::path log;                    // daemon.log
  // Present while the daemon was stopped on purpose; it is not started again until removed.
  std::filesystem::path stop_marker;  // stopped

  static DaemonPaths create(const std::filesystem::path& state_root);
};

// Removes the stop marker so the daemon may be started again. A missing marker is fine; any
// other failure is logged, never returned.
void clear_stop_marker(const std::filesystem::path& path);

}  // namespace dovek_daemon_link
