/*
 * Checks which name wins, using a settings file written into the fixture's home.
 */
#include "dovek-cli/cmd/daemon_remote_name.h"

#include <fstream>

#include "config/paths.h"
#include "dovek-remote/settings_testing.h"

namespace velmora::cmd::app_server::daemon {
namespace {

namespace fs = std::filesystem;

using DaemonRemoteNameTest = dovek_remote::settings_testing::RemoteSettingsHome;

TEST_F(DaemonRemoteNameTest, SettingsNameWinsOverTheGivenName) {
  // `enabled = false` shows that the name counts even while remote control is off.
  write("enabled = false\ninstallation_id = \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\"\nname = \"Studio Mac\"\n");
  EXPECT_EQ(remote_control_name(paths(), "host-name"), "Studio Mac");
}

TEST_F(DaemonRemoteNameTest, GivenNameWithoutUsableSettings) {
  EXPECT_EQ(remote_control_name(paths(), "host-name"), "host-name");  // no file
  // The bad id spoils the whole file, so its well-formed name is not used either.
  write("installation_id = \"nope\"\nname = \"Studio Mac\"\n");
  EXPECT_EQ(remote_control_name(paths(), "host-name"), "host-name");  // invalid settings
  // A directory in the file's place cannot be read as a file, whatever the user's permissions.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(remote_control_name(paths(), "host-name"), "host-name");  // unreadable
}

}  // namespace
}  // namespace velmora::cmd::app_server::daemon
