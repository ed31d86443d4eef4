#pragma once

// `velmora playwright`: installs the pinned Playwright MCP runtime and its browser under the state
// root, and verifies that the browser starts. Runs before the configuration is loaded.

#include <chrono>
#include <expected>
#include <string>

#include "dovek-mcp/stdio_launch.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cmd::playwright {

inline constexpr std::chrono::seconds kInstallerLimit{900};

struct InstallerStep {
  dovek_mcp::stdio_launch::Command command;
  std::string label;  // "provider installation", "browser installation"
};

// Runs one installer step with the terminal's output, and its input when this program owns the
// terminal; Ctrl-C, SIGTERM, SIGHUP or `limit` kills the step's whole process group.
[[nodiscard]] std::expected<void, velmora_program::CliError> run_installer(
    const InstallerStep& step, std::chrono::milliseconds limit = kInstallerLimit);

// Starts the pinned runtime offline with the MCP server's browser settings and prints what it
// found; Ctrl-C, SIGTERM or SIGHUP cancels the check.
[[nodiscard]] std::expected<void, velmora_program::CliError> check(const dovek_config::paths::Paths& paths,
                                                                   const dovek_env::Environment& env);

[[nodiscard]] std::expected<void, velmora_program::CliError> setup(const dovek_config::paths::Paths& paths,
                                                                   bool with_deps, const dovek_env::Environment& env);

[[nodiscard]] std::expected<void, velmora_program::CliError> run(const velmora_program::PlaywrightCommand& command,
                                                                 const dovek_config::paths::Paths& paths,
                                                                 const dovek_env::Environment& env);

}  // namespace velmora::cmd::playwright
