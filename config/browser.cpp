/*
 * Adds the built-in browser servers to the MCP servers a configuration names, and finds the
 * browser executable that one of them depends on. Both resolve functions first obtain the
 * configured servers and the state paths, then hand them to add_builtin_browser_servers, which
 * adds entries under free names and leaves existing ones alone. They differ in where the paths
 * come from: the environment, or the directory of a given config file. The describe functions give
 * the record layouts for the codecs defined at the end.
 */
#include "config/browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "config/config.h"
#include "config/paths.h"
#include "formats/json_write.h"
#include "formats/record.h"
#include "fs/entry.h"
#include "text/utf8.h"

namespace dovek_config::browser {

constexpr auto describe(dovek_formats::tag_t<NativeBrowserConfig>) {
  using namespace dovek_formats;
  return record<NativeBrowserConfig>("NativeBrowserConfig", opt("executable", &NativeBrowserConfig::executable));
}

constexpr auto describe(dovek_formats::tag_t<BrowserConfig>) {
  using namespace dovek_formats;
  using B = BrowserConfig;
  return record<B>("BrowserConfig", def("enabled", &B::enabled, kSkipIfDefault),
                   def("chrome_enabled", &B::chrome_enabled, kSkipIfDefault), opt("native", &B::native));
}

constexpr auto describe(dovek_formats::tag_t<PlaywrightConfig>) {
  using namespace dovek_formats;
  // Of the four records described here this is the one that refuses unknown fields, so a misspelt
  // key in it is an error.
  return record<PlaywrightConfig>("PlaywrightConfig", def("enabled", &PlaywrightConfig::enabled)).deny_unknown_fields();
}

constexpr auto describe(dovek_formats::tag_t<ComputerConfig>) {
  using namespace dovek_formats;
  return record<ComputerConfig>("ComputerConfig", def("enabled", &ComputerConfig::enabled));
}

}  // namespace dovek_config::browser

namespace dovek_config::browser {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPelkoBundleExecutable = "Pelko.app/Contents/MacOS/Chromium";

// Bytes that are not valid UTF-8 do not survive this, so the text may differ from the real path.
std::string path_text(const fs::path& p) { return dovek_text::lossy_utf8(p.native()); }

bool is_regular_file_following(const fs::path& p) {
  // A failed status, as for a missing file, counts as no regular file.
  auto st = dovek_fs::file::status(p);
  return st && S_ISREG(st->st_mode);
}

std::optional<fs::path> current_exe() {
  // On Linux this link names the running program's own file.
  auto p = dovek_fs::file::read_link("/proc/self/exe");
  if (!p || p->empty()) return std::nullopt;
  return std::move(*p);
}

// The named variables that are set with a Unicode value (an empty value counts).
std::map<std::string, std::string> bridge_env(const dovek_env::Environment& env) {
  std::map<std::string, std::string> out;
  for (std::string_view name : kBridgeEnvVars) {
    std::optional<std::string_view> v = env.get(name);
    if (v && dovek_text::is_valid_utf8(*v)) out.emplace(name, *v);
  }
  return out;
}

// Works on maps with different entry types, as long as each has a `capability`. The name
// "playwright" counts by itself, whatever the entry's capability.
template <class Map>
bool has_browser_entry(const Map& m) {
  if (m.contains("playwright")) return true;
  for (const auto& [name, entry] : m) {
    if (entry.capability == mcp::McpServerCapability::browser) return true;
  }
  return false;
}

// The path without its last component, trailing separators and "." components not counting as
// one: none for "" and for the root alone; "" for a bare name; "/" for a name under the root.
std::optional<fs::path> parent_dir(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && (s.ends_with('/') || s.ends_with("/."))) s.pop_back();
  // The loop keeps a lone ".", which gives "" like a bare name. "/a/b/" has become "/a/b" by now
  // and goes on to give "/a".
  if (s.empty() || s == "/" || s == ".") return s == "." ? std::optional<fs::path>(fs::path()) : std::nullopt;
  size_t slash = s.find_last_of('/');
  if (slash == std::string::npos) return fs::path();
  // A run of separators is dropped as one: in "a//b" the last slash is at 2, `end` moves to 1, and
  // the result is "a". For "/x" `end` is 0, which stands for the root.
  size_t end = slash;
  while (end > 0 && s[end - 1] == '/') --end;
  return fs::path(end == 0 ? std::string("/") : s.substr(0, end));
}

}  // namespace

std::optional<fs::path> BrowserConfig::executable(const dovek_env::Environment& env) const {
  // A configured path wins and is returned without a look at the disk; the checks are left to
  // installed_executable.
  if (native && native->executable) return native->executable;
  std::vector<fs::path> candidates;
  // The home directory comes before the system-wide one, and without a known home only the latter
  // is tried.
  if (const auto& home = env.home()) candidates.push_back(*home / "Applications" / kPelkoBundleExecutable);
  candidates.push_back(fs::path("/Applications") / kPelkoBundleExecutable);
  for (const fs::path& c : candidates) {
    if (is_regular_file_following(c)) return c;
  }
  return std::nullopt;
}

std::optional<fs::path> BrowserConfig::installed_executable(const dovek_env::Environment& env) const {
  std::optional<fs::path> path = executable(env);
  // A configured path passes through here too, so a relative one such as "bin/chromium" counts as
  // not installed.
  if (!path || path->empty() || !path->native().starts_with('/')) return std::nullopt;
  if (!dovek_fs::file::is_executable_file(*path)) return std::nullopt;
  return path;
}

std::map<std::string, std::string> browser_runtime_env(const paths::Paths& paths) {
  // Playwright looks for its browser downloads in the directory this variable names.
  return {{"PLAYWRIGHT_BROWSERS_PATH", path_text(paths.root() / "playwright" / "browsers")}};
}

void add_builtin_browser_servers(const Config& config, mcp::ResolvedMcpServers& servers, const paths::Paths& paths,
                                 const dovek_env::Environment& env) {
  using mcp::McpServerCapability;
  using mcp::McpServerTransport;
  using mcp::ResolvedMcpServerConfig;
  using mcp::ResolvedMcpTransport;

  // Must be worked out before the bridges are added: they have the browser capability themselves
  // and would pass for the user's own server, which would hold back Playwright below.
  const bool user_has_browser =
      has_browser_entry(servers.servers) || has_browser_entry(servers.invalid) || has_browser_entry(servers.disabled);

  std::vector<BuiltinBrowserServer> bridges;
  // This bridge needs an installed executable as well as its switch, while the Chrome one needs
  // only the switch.
  if (config.browser.enabled && config.browser.installed_executable(env))
    bridges.push_back(BuiltinBrowserServer::Pelko);
  if (config.browser.chrome_enabled) bridges.push_back(BuiltinBrowserServer::Chrome);
  for (BuiltinBrowserServer kind : bridges) {
    std::string name(mcp::server_name(kind));
    // A name taken in any of the four lists is left alone, so an entry the user disabled or got
    // wrong is not replaced by a working built-in one.
    if (servers.servers.contains(name) || servers.disabled.contains(name) || servers.invalid.contains(name) ||
        servers.managed.contains(name)) {
      continue;
    }
    std::optional<fs::path> exe = current_exe();
    // Without the program's own path there is no command to start, so the bridge is left out and
    // no error is raised.
    if (!exe) continue;
    ResolvedMcpTransport::Stdio stdio;
    stdio.command = path_text(*exe);
    // The bridge is this same program run with a subcommand, pointed at the same state directory.
    // The two kinds differ by the extra "--chrome".
    stdio.args = {"browser", "--state-dir", path_text(paths.root()), "bridge"};
    if (kind == BuiltinBrowserServer::Chrome) stdio.args.emplace_back("--chrome");
    stdio.env = bridge_env(env);
    servers.servers.emplace(name,
                            ResolvedMcpServerConfig{.startup_timeout_sec = kBuiltinStartupTimeoutSec,
                                                    .tool_timeout_sec = kBuiltinToolTimeoutSec,
                                                    .read_only_tools = {},
                                                    .transport = ResolvedMcpTransport{std::move(stdio)},
                                                    .source = mcp::McpServerSource{mcp::McpServerSource::Builtin{kind}},
                                                    .capability = McpServerCapability::browser});
  }

  // A browser server of the user's, even a disabled or invalid one, keeps Playwright out of both
  // lists. The bridges added above stay.
  if (user_has_browser) return;
  std::string command = "node";
  std::vector<std::string> args{path_text(paths.playwright_mcp_entry())};
  // The entry script has to come first, as node takes what follows it as the script's own
  // arguments.
  args.insert(args.end(), std::begin(kPlaywrightArgs), std::end(kPlaywrightArgs));
  std::vector<std::string> read_only(std::begin(kPlaywrightReadOnlyTools), std::end(kPlaywrightReadOnlyTools));
  mcp::McpServerSource source{mcp::McpServerSource::Builtin{BuiltinBrowserServer::Playwright}};
  std::string name(mcp::server_name(BuiltinBrowserServer::Playwright));
  if (config.playwright.enabled) {
    servers.servers.emplace(name, ResolvedMcpServerConfig{.startup_timeout_sec = kBuiltinStartupTimeoutSec,
                                                          .tool_timeout_sec = kBuiltinToolTimeoutSec,
                                                          .read_only_tools = std::move(read_only),
                                                          .transport = ResolvedMcpTransport{ResolvedMcpTransport::Stdio{
                                                              command, args, browser_runtime_env(paths)}},
                                                          .source = source,
                                                          .capability = McpServerCapability::browser});
  } else {
    // Switched off, the server is still listed, with its command and arguments as a summary but
    // without the environment it would run with.
    servers.disabled.emplace(
        name,
        mcp::DisabledMcpServer{.read_only_tools = std::move(read_only),
                               .summary = mcp::McpTransportSummary{mcp::McpTransportSummary::Stdio{command, args}},
                               .source = source,
                               .capability = McpServerCapability::browser,
                               .transport = McpServerTransport::stdio});
  }
}

std::expected<mcp::ResolvedMcpServers, error::ConfigError> resolve_mcp_servers_lossy(
    const Config& config, const dovek_env::Environment& env) {
  mcp::ResolvedMcpServers result;
  // Without an MCP section the result starts empty, and the built-in servers are still added.
  if (config.mcp) {
    auto resolved =
        config.mcp->resolve_lossy_with_source(mcp::McpServerSource{mcp::McpServerSource::ConfigFile{}}, env);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    result = std::move(*resolved);
  }
  auto paths = paths::Paths::discover(env);
  if (!paths) return std::unexpected(std::move(paths.error()));
  add_builtin_browser_servers(config, result, *paths, env);
  return result;
}

std::expected<mcp::ResolvedMcpServers, error::ConfigError> resolve_mcp_servers_lossy_with_config_path(
    const Config& config, fs::path config_path, const dovek_env::Environment& env) {
  // Taken before config_path is moved into the source below. For "/x/config.toml" the root is
  // "/x".
  auto parent = parent_dir(config_path);
  // Reached for an empty path and for the root alone; a bare file name has the parent "" and
  // passes.
  if (!parent) return std::unexpected(error::ConfigError::message("config path must have a parent directory"));
  auto paths = paths::Paths::from_root(std::move(*parent));
  if (!paths) return std::unexpected(std::move(paths.error()));
  mcp::ResolvedMcpServers result;
  if (config.mcp) {
    auto resolved = config.mcp->resolve_lossy_with_source(
        mcp::McpServerSource{mcp::McpServerSource::ConfigFile{std::move(config_path)}}, env);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    result = std::move(*resolved);
  }
  add_builtin_browser_servers(config, result, *paths, env);
  return result;
}

}  // namespace dovek_config::browser

// These stand outside the namespaces and so name each type in full; each relies on the describe
// function for its type above.
DOVEK_DEFINE_RECORD_CODEC(dovek_config::browser::NativeBrowserConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::browser::BrowserConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::browser::PlaywrightConfig);
DOVEK_DEFINE_RECORD_CODEC(dovek_config::browser::ComputerConfig);
