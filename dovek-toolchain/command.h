#pragma once

// A child-process command of the toolchain, prepared but not started.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovek_toolchain::run {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Variables set (a value) or removed (none) on top of the starting environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;  // none: the caller's
  bool own_process_group = false;            // the child leads a new process group
  bool kill_on_drop = false;                 // a child dropped before it was reaped gets SIGKILL
};

}  // namespace dovek_toolchain::run
