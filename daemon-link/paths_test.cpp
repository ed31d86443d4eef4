#include "daemon-link/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_daemon_link {
namespace {

namespace fs = std::filesystem;

TEST(DaemonPaths, FilesAndStopMarker) {
  dovek_testing::TempDir dir;
  auto p = DaemonPaths::create(dir.path());
  EXPECT_EQ(p.control_socket, dir.path() / "app-server" / "control.sock");
  EXPECT_EQ(p.remote_control_socket, dir.path() / "app-server" / "remote-control.sock");
  EXPECT_EQ(p.lock, dir.path() / "app-server" / "daemon.lock");
  EXPECT_EQ(p.log, dir.path() / "app-server" / "daemon.log");
  EXPECT_EQ(p.stop_marker, dir.path() / "app-server" / "stopped");

  dovek_log::Capture capture;
  clear_stop_marker(p.stop_marker);  // missing: fine
  fs::create_directories(p.stop_marker / "not-empty");
  clear_stop_marker(p.stop_marker);  // a non-empty folder cannot be removed
  fs::remove_all(p.stop_marker);
  fs::create_directories(p.stop_marker);
  clear_stop_marker(p.stop_marker);  // nor an empty one: only a file is the marker
  EXPECT_TRUE(fs::is_directory(p.stop_marker));
  fs::remove_all(p.stop_marker);
  std::ofstream(p.stop_marker) << "";
  clear_stop_marker(p.stop_marker);
  EXPECT_FALSE(fs::exists(p.stop_marker));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "could not clear the daemon's stop marker");
  EXPECT_EQ(events[1].message, "could not clear the daemon's stop marker");
  EXPECT_EQ(events[0].level, dovek_log::Level::Warn);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].first, "error");
}

}  // namespace
}  // namespace dovek_daemon_link
