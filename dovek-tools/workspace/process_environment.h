#pragma once

// The environment the program started with, taken once: the source of PATH for finding `rg` and
// of the environment of shell commands when a session gives none of its own.

namespace dovek_env {
class Environment;
}

namespace dovek_tools::workspace_tools {

const dovek_env::Environment& process_environment();

}  // namespace dovek_tools::workspace_tools
