#pragma once

// The environment the program started with, taken once: the source of PATH for finding `rg` and
// of the environment of shell commands when a session gives none of its own.

#include <string>
#include <vector>

namespace dovek_env {
class Environment;
}

namespace dovek_tools::workspace_tools {

const dovek_env::Environment& process_environment();
// The same as "NAME=value" entries, for a child that inherits the program's environment.
std::vector<std::string> process_environment_entries();
std::vector<std::string> environment_entries(const dovek_env::Environment& env);

}  // namespace dovek_tools::workspace_tools
