#pragma once

// The browser bridge: a small MCP server, run by the desktop engine's Node on standard input and
// output, whose tools drive the user's Pelko or Chrome through the Velmora browser extension.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cmd::browser {

// The script the bridge's Node runs, written afresh for each run.
std::string_view bridge_script();

struct BridgeOptions {
  // The desktop engine's folder; none: the one beside the program.
  std::optional<std::filesystem::path> engine;
  // This program, which the Chrome bridge asks whether access is still on; none: its own path.
  std::function<std::expected<std::filesystem::path, velmora_program::CliError>()> executable;
  // The child's standard streams; -1: this process's own.
  int in = -1, out = -1, err = -1;
};

// `profiles`: lists the connected profiles instead of serving. `chrome`: the user's Chrome
// instead of Pelko. Refuses before anything starts when the settings scope does not allow it.
[[nodiscard]] std::expected<void, velmora_program::CliError> run_bridge(const dovek_config::paths::Paths& paths,
                                                                        bool profiles, bool chrome,
                                                                        const dovek_env::Environment& env,
                                                                        const BridgeOptions& options = {});

}  // namespace velmora::cmd::browser
