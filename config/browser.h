#pragma once

// The `[browser]`, `[playwright]` and `[computer]` tables of config.toml, the search for the
// installed Pelko executable, and the built-in browser MCP servers added to every resolution.
//
// Config::resolve_mcp_servers_lossy and Config::resolve_mcp_servers_lossy_with_config_path are
// thin wrappers over the two functions at the bottom of this header.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/mcp.h"
#include "formats/codec_fwd.h"

namespace dovek_config {
struct Config;
}
namespace dovek_config::paths {
class Paths;
}

namespace dovek_config::browser {

using mcp::BuiltinBrowserServer;

struct NativeBrowserConfig {
  // Used instead of the searched application bundles; kept exactly as written.
  std::optional<std::filesystem::path> executable;

  friend bool operator==(const NativeBrowserConfig&, const NativeBrowserConfig&) = default;
};

struct BrowserConfig {
  bool enabled = false;         // the Pelko browser
  bool chrome_enabled = false;  // Google Chrome
  std::optional<NativeBrowserConfig> native;

  // `native.executable` as written, else the first Pelko application bundle that exists (the
  // one under the environment's home folder first).
  std::optional<std::filesystem::path> executable(const dovek_env::Environment& env) const;
  // `executable()` when it is absolute, holds no NUL byte and names a regular file the user may
  // execute.
  std::optional<std::filesystem::path> installed_executable(const dovek_env::Environment& env) const;

  friend bool operator==(const BrowserConfig&, const BrowserConfig&) = default;
};

struct PlaywrightConfig {
  bool enabled = false;

  friend bool operator==(const PlaywrightConfig&, const PlaywrightConfig&) = default;
};

struct ComputerConfig {
  bool enabled = true;

  friend bool operator==(const ComputerConfig&, const ComputerConfig&) = default;
};

// Constants of the built-in servers (the pinned Playwright package is paths::kPlaywrightMcpVersion).
inline constexpr std::string_view kPlaywrightArgs[] = {"--browser", "chromium",         "--headless", "--isolated",
                                                       "--sandbox", "--timeout-action", "15000"};
inline constexpr std::string_view kPlaywrightReadOnlyTools[] = {"browser_snapshot", "browser_console_messages",
                                                                "browser_network_requests", "browser_network_request"};
inline constexpr uint64_t kBuiltinStartupTimeoutSec = 30;
inline constexpr uint64_t kBuiltinToolTimeoutSec = 120;
inline constexpr std::string_view kBridgeEnvVars[] = {"CHROME_CONFIG_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"};

// {"PLAYWRIGHT_BROWSERS_PATH": <root>/playwright/browsers}.
std::map<std::string, std::string> browser_runtime_env(const paths::Paths& paths);

// Adds "pelko", "chrome" and "playwright" as the tables call for them; the bridges get the
// variables of kBridgeEnvVars that `env` sets. Cannot fail.
void add_builtin_browser_servers(const Config& config, mcp::ResolvedMcpServers& servers, const paths::Paths& paths,
                                 const dovek_env::Environment& env);

// The complete MCP server list: configured servers resolved, plus the built-in ones; `managed`
// stays empty. The first finds the state root from the environment's home directory, the second
// takes the directory of the given config.toml.
[[nodiscard]] std::expected<mcp::ResolvedMcpServers, error::ConfigError> resolve_mcp_servers_lossy(
    const Config& config, const dovek_env::Environment& env);
[[nodiscard]] std::expected<mcp::ResolvedMcpServers, error::ConfigError> resolve_mcp_servers_lossy_with_config_path(
    const Config& config, std::filesystem::path config_path, const dovek_env::Environment& env);

}  // namespace dovek_config::browser

DOVEK_DECLARE_CODEC(dovek_config::browser::NativeBrowserConfig);
DOVEK_DECLARE_CODEC(dovek_config::browser::BrowserConfig);
DOVEK_DECLARE_CODEC(dovek_config::browser::PlaywrightConfig);
DOVEK_DECLARE_CODEC(dovek_config::browser::ComputerConfig);
