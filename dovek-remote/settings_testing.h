#pragma once

// A temporary home whose state root can hold the remote-control settings file, for tests.

#include <filesystem>
#include <fstream>
#include <string_view>

#include "config/paths.h"
#include "testing/temp_home.h"

namespace dovek_remote::settings_testing {

class RemoteSettingsHome : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  std::filesystem::path file() const { return state_root() / "app-server" / "remote-control.toml"; }
  void write(std::string_view text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
};

}  // namespace dovek_remote::settings_testing
