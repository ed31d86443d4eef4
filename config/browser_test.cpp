/*
 * Checks how the three tables are read from JSON and TOML, how the Pelko executable is found,
 * which built-in MCP servers are added, and the complete list that results. Most tests run a table
 * of cases through one function and compare whole structures, so an unexpected field value also
 * fails. The server tests pass the state root and the environment in explicitly, while the file
 * tests build throwaway directories and hand them over as the home folder. Expected arguments and
 * messages are written out as literals instead of being taken from the header constants, so
 * changing a constant makes a test fail here.
 */
#include "config/browser.h"
#include "formats/record.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace dovek_config::browser {
namespace {

namespace fs = std::filesystem;
using dovek_env::Environment;
using dovek_testing::TempDir;
using mcp::McpServerCapability;
using mcp::McpServerSource;
using mcp::McpServerTransport;
using mcp::ResolvedMcpServers;
using mcp::ResolvedMcpTransport;

// ---------------------------------------------------------------------------------------------
// The tables

TEST(BrowserTables, DefaultsOfEmptyTables) {
  // An empty object must read the same as a default-constructed table. The computer table differs
  // from the others: with no keys written it comes out enabled.
  EXPECT_EQ(dovek_formats::from_json<BrowserConfig>("{}").value(), BrowserConfig{});
  EXPECT_FALSE(BrowserConfig{}.enabled);
  EXPECT_FALSE(BrowserConfig{}.chrome_enabled);
  EXPECT_FALSE(BrowserConfig{}.native.has_value());
  EXPECT_FALSE(dovek_formats::from_json<PlaywrightConfig>("{}").value().enabled);
  EXPECT_TRUE(dovek_formats::from_json<ComputerConfig>("{}").value().enabled);
}

// Besides an object, a table can be read from an array whose values fill the fields by position.
// [false, true] sets enabled to false and chrome_enabled to true, and the missing third value
// leaves native unset.
TEST(BrowserTables, ReadsKeysAndTheArrayForm) {
  auto b = dovek_formats::from_json<BrowserConfig>(R"({"enabled": true, "native": {"executable": "chromium"}})");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_TRUE(b->enabled);
  EXPECT_EQ(b->native, NativeBrowserConfig{fs::path("chromium")});
  auto a = dovek_formats::from_json<BrowserConfig>(R"([false, true])");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(a->chrome_enabled);
  EXPECT_FALSE(a->native.has_value());
  EXPECT_FALSE(dovek_formats::from_json<ComputerConfig>(R"([false])").value().enabled);
}

TEST(BrowserTables, ReadErrors) {
  struct Case {
    // A plain function pointer lets reads of four different record types share one case table. The
    // value that was read is dropped, since only failure and its message matter here.
    std::expected<void, std::string> (*read)(std::string_view);
    const char* json;
    const char* message;
  };
  // The tag argument carries nothing but the type to read. The unary plus turns the captureless
  // lambda into the function pointer that Case stores.
  auto as = []<class T>(dovek_formats::tag_t<T>) {
    return +[](std::string_view j) -> std::expected<void, std::string> {
      auto r = dovek_formats::from_json<T>(j);
      if (r) return {};
      return std::unexpected(r.error().message);
    };
  };
  const Case cases[] = {
      {as(dovek_formats::tag<BrowserConfig>), "5", "invalid type: integer `5`, expected struct BrowserConfig"},
      {as(dovek_formats::tag<BrowserConfig>), R"({"native": 1})",
       "invalid type: integer `1`, expected struct NativeBrowserConfig"},
      {as(dovek_formats::tag<NativeBrowserConfig>), R"({"executable": 5})",
       "invalid type: integer `5`, expected path string"},
      {as(dovek_formats::tag<PlaywrightConfig>), R"({"enabled": true, "headless": true})",
       "unknown field `headless`, expected `enabled`"},
      {as(dovek_formats::tag<PlaywrightConfig>), R"("x")",
       "invalid type: string \"x\", expected struct PlaywrightConfig"},
      {as(dovek_formats::tag<ComputerConfig>), R"({"enabled": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    auto r = c.read(c.json);
    ASSERT_FALSE(r) << c.json;
    // The message is compared exactly, without any path or position that the error may hold beside
    // it.
    EXPECT_EQ(r.error(), c.message) << c.json;
  }
  // Unknown keys of the other tables are skipped.
  EXPECT_TRUE(dovek_formats::from_json<ComputerConfig>(R"({"server": 1})"));
  // Skipping applies at both levels: neither the unknown "other" nor the unknown "x" inside native
  // is an error. The playwright table is stricter and rejects "headless" in the cases above.
  EXPECT_TRUE(dovek_formats::from_json<BrowserConfig>(R"({"other": 1, "native": {"x": 2}})"));
}

TEST(BrowserTables, InConfigToml) {
  auto c = Config::from_toml(
      "[browser]\nchrome_enabled = true\n[browser.native]\nexecutable = \"/opt/p\"\n"
      "[playwright]\nenabled = true\n[computer]\nenabled = false\n");
  ASSERT_TRUE(c) << c.error().to_string();
  // The file never writes browser.enabled, so the first value stays at its default of false while
  // chrome_enabled and the nested native table are filled in.
  EXPECT_EQ(c->browser, (BrowserConfig{false, true, NativeBrowserConfig{fs::path("/opt/p")}}));
  EXPECT_TRUE(c->playwright.enabled);
  EXPECT_FALSE(c->computer.enabled);

  struct Case {
    const char* toml;
    const char* message;
  };
  const Case cases[] = {
      {"[playwright]\nheadless = true\n", "unknown field `headless`, expected `enabled`"},
      {"browser = 5\n", "invalid type: integer `5`, expected struct BrowserConfig"},
      {"[browser.native]\nexecutable = 5\n", "invalid type: integer `5`, expected path string"},
      {"computer = \"on\"\n", "invalid type: string \"on\", expected struct ComputerConfig"},
  };
  for (const Case& k : cases) {
    auto r = Config::from_toml(k.toml);
    ASSERT_FALSE(r) << k.toml;
    // A substring match is enough, because to_string() may place more text around the reader's
    // message. The messages are the ones the JSON reader gives for the same mistakes.
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr(k.message)) << k.toml;
  }
}

// ---------------------------------------------------------------------------------------------
// Finding the Pelko executable

void write_file(const fs::path& p, fs::perms mode) {
  // Opening the stream does not create missing folders, so they are made first. The mode is set
  // last and replaces the one the file was created with, which keeps the umask out of the result:
  // owner_all gives 0700 whatever the umask is.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, mode);
}

// The table is switched on with Chrome off, so a test that needs the browser disabled has to reset
// enabled itself.
BrowserConfig with_executable(std::string path) {
  return BrowserConfig{true, false, NativeBrowserConfig{fs::path(path)}};
}

TEST(BrowserExecutable, ConfiguredPathWinsAsWritten) {
  TempDir home;
  const Environment env({}, home.path());
  // A bundle that the search would find is put in place first, so each configured path has a real
  // competitor to win against.
  write_file(home.path() / "Applications/Pelko.app/Contents/MacOS/Chromium", fs::perms::owner_all);
  // Even the empty string counts as configured, because the optional holds a value. The missing
  // file is returned without a check, and "~/x" comes back with its tilde unexpanded.
  for (std::string p : {"", "chromium", "/no/such/file", "~/x"}) {
    EXPECT_EQ(with_executable(p).executable(env), std::optional<fs::path>(p)) << p;
  }
}

TEST(BrowserExecutable, SearchesTheHomeApplicationsFolder) {
  TempDir home;
  const Environment env({}, home.path());
  const fs::path bundle = home.path() / "Applications/Pelko.app/Contents/MacOS/Chromium";
  // Neither the home folder nor (on this system) /Applications holds the application.
  if (fs::exists("/Applications/Pelko.app")) GTEST_SKIP() << "a Pelko application is installed system-wide";
  EXPECT_EQ(BrowserConfig{}.executable(env), std::nullopt);

  // This call also creates the parent folders that the link below needs. The remove() afterwards
  // deletes just the last, empty directory and leaves those parents standing.
  fs::create_directories(bundle);  // a directory in the executable's place does not count
  EXPECT_EQ(BrowserConfig{}.executable(env), std::nullopt);
  fs::remove(bundle);

  const fs::path real = home.path() / "real-chromium";
  write_file(real, fs::perms::owner_all);
  fs::create_symlink(real, bundle);  // links are followed
  // The path returned is that of the link inside the bundle, not of real-chromium, which it points
  // to.
  EXPECT_EQ(BrowserConfig{}.executable(env), std::optional<fs::path>(bundle));
  EXPECT_EQ(BrowserConfig{}.installed_executable(env), std::optional<fs::path>(bundle));
}

// The cases walk through each condition separately: links are resolved before the check, a file
// without an execute bit fails, and so do a dangling link, a directory and a missing name. The
// relative "browser" fails although a file of that name lies in both the home folder and the PATH
// folder.
TEST(BrowserExecutable, InstalledNeedsAnAbsoluteExecutableFile) {
  TempDir dir;
  const fs::path exe = dir.path() / "browser";
  const fs::path plain = dir.path() / "plain";
  write_file(exe, fs::perms::owner_all);
  write_file(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(exe, dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const Environment env({{"PATH", dir.path().string()}}, dir.path());  // a relative name is never searched on PATH

  struct Case {
    // Held as std::string rather than a C string so that the case with an embedded NUL byte keeps
    // its full length.
    std::string executable;
    bool installed;
  };
  const Case cases[] = {
      {exe.string(), true},
      {(dir.path() / "link").string(), true},
      {plain.string(), false},
      {(dir.path() / "dangling").string(), false},
      {dir.path().string(), false},
      {(dir.path() / "missing").string(), false},
      {"browser", false},
      {"", false},
      // The system would see the path cut at the NUL byte, an installed file.
      {exe.string() + std::string("\0x", 2), false},
  };
  for (const Case& c : cases) {
    auto got = with_executable(c.executable).installed_executable(env);
    // On success the configured path comes back as written, so the "link" case expects the link
    // itself and not the file behind it.
    EXPECT_EQ(got, c.installed ? std::optional<fs::path>(c.executable) : std::nullopt) << c.executable;
  }
}

// ---------------------------------------------------------------------------------------------
// Built-in servers

paths::Paths state(const char* root = "/tmp/state") { return paths::Paths::from_root(root).value(); }

// The bridges are started by running the current program again, so the expected command is the
// test binary, read from the link that Linux keeps for the running process.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The script path is built from the root that state() uses by default, so tests sharing this list
// must resolve against /tmp/state. The arguments after it follow the order of kPlaywrightArgs.
const std::vector<std::string> kPlaywrightCommandArgs = {
    "/tmp/state/playwright/0.0.83/node_modules/@playwright/mcp/cli.js",
    "--browser",
    "chromium",
    "--headless",
    "--isolated",
    "--sandbox",
    "--timeout-action",
    "15000"};
const std::vector<std::string> kReadOnly = {"browser_snapshot", "browser_console_messages", "browser_network_requests",
                                            "browser_network_request"};

// The variable points below the given root, so browsers are looked up beside the state and not in
// a per-user default location.
TEST(BuiltinServers, RuntimeEnvPointsIntoTheStateRoot) {
  EXPECT_EQ(browser_runtime_env(state()),
            (std::map<std::string, std::string>{{"PLAYWRIGHT_BROWSERS_PATH", "/tmp/state/playwright/browsers"}}));
}

TEST(BuiltinServers, PathsThatAreNotUtf8AreShownWithReplacements) {
  struct Case {
    const char* root;
    const char* shown;
  };
  // The first literal is split because a hex escape takes in every hex digit that follows, and the
  // letter b is one. The cut-off sequence E2 82 becomes a single U+FFFD and the z after it
  // survives, while the complete sequence C3 A9 passes through unchanged.
  const Case cases[] = {
      {"/tmp/a\xFF"
       "b",
       "/tmp/a\uFFFDb/playwright/browsers"},
      {"/tmp/a\xE2\x82z", "/tmp/a\uFFFDz/playwright/browsers"},  // a cut-off sequence is one replacement
      {"/tmp/\xC3\xA9", "/tmp/\u00E9/playwright/browsers"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_runtime_env(state(c.root)).at("PLAYWRIGHT_BROWSERS_PATH"), c.shown) << c.root;
  }
}

// With no settings at all, Playwright is still listed, but under disabled, so a caller can show
// that it exists. That entry describes the command and arguments in a summary and carries neither
// timeouts nor variables.
TEST(BuiltinServers, DefaultConfigurationListsPlaywrightSwitchedOff) {
  ResolvedMcpServers r;
  add_builtin_browser_servers(Config{}, r, state(), {});
  EXPECT_TRUE(r.servers.empty());
  EXPECT_TRUE(r.invalid.empty());
  EXPECT_TRUE(r.managed.empty());
  ASSERT_EQ(r.disabled.size(), 1u);
  EXPECT_EQ(r.disabled.at("playwright"),
            (mcp::DisabledMcpServer{
                .read_only_tools = kReadOnly,
                .summary = mcp::McpTransportSummary{mcp::McpTransportSummary::Stdio{"node", kPlaywrightCommandArgs}},
                .source = McpServerSource{McpServerSource::Builtin{mcp::BuiltinBrowserServer::Playwright}},
                .capability = McpServerCapability::browser,
                .transport = McpServerTransport::stdio}));
}

TEST(BuiltinServers, PlaywrightEnabledIsUsable) {
  Config config;
  config.playwright.enabled = true;
  ResolvedMcpServers r;
  add_builtin_browser_servers(config, r, state(), {});
  EXPECT_TRUE(r.disabled.empty());
  ASSERT_TRUE(r.servers.contains("playwright"));
  // Switching it on moves the entry from disabled to servers and adds what is needed to run it:
  // both timeouts and the browsers path in the environment. Command, arguments, source and
  // capability match the disabled form.
  EXPECT_EQ(r.servers.at("playwright"),
            (mcp::ResolvedMcpServerConfig{
                .startup_timeout_sec = 30,
                .tool_timeout_sec = 120,
                .read_only_tools = kReadOnly,
                .transport = ResolvedMcpTransport{ResolvedMcpTransport::Stdio{
                    "node", kPlaywrightCommandArgs, {{"PLAYWRIGHT_BROWSERS_PATH", "/tmp/state/playwright/browsers"}}}},
                .source = McpServerSource{McpServerSource::Builtin{mcp::BuiltinBrowserServer::Playwright}},
                .capability = McpServerCapability::browser}));
}

TEST(BuiltinServers, ChromeBridgeWithItsEnvironment) {
  // Covers three kinds of variable. XDG_RUNTIME_DIR is set but empty and must still be passed on,
  // XDG_CONFIG_HOME is unset and must be left out, and OTHER is set but is not in kBridgeEnvVars.
  // The environment has no home folder, which the Chrome bridge does not need.
  const Environment env({{"XDG_RUNTIME_DIR", ""}, {"CHROME_CONFIG_HOME", "/c"}, {"OTHER", "x"}}, std::nullopt);
  Config config;
  config.browser.chrome_enabled = true;
  ResolvedMcpServers r;
  add_builtin_browser_servers(config, r, state(), env);
  ASSERT_TRUE(r.servers.contains("chrome"));
  EXPECT_FALSE(r.servers.contains("pelko"));
  // The --chrome flag separates this bridge from the Pelko one, which runs the same program. No
  // tool is marked read-only for it.
  EXPECT_EQ(r.servers.at("chrome"),
            (mcp::ResolvedMcpServerConfig{
                .startup_timeout_sec = 30,
                .tool_timeout_sec = 120,
                .read_only_tools = {},
                .transport = ResolvedMcpTransport{ResolvedMcpTransport::Stdio{
                    self_exe(),
                    {"browser", "--state-dir", "/tmp/state", "bridge", "--chrome"},
                    {{"CHROME_CONFIG_HOME", "/c"}, {"XDG_RUNTIME_DIR", ""}}}},
                .source = McpServerSource{McpServerSource::Builtin{mcp::BuiltinBrowserServer::Chrome}},
                .capability = McpServerCapability::browser}));
  // Adding the bridge does not hide the Playwright entry.
  EXPECT_TRUE(r.disabled.contains("playwright"));
}

TEST(BuiltinServers, PelkoNeedsAnInstalledExecutable) {
  TempDir dir;
  const Environment env({}, dir.path());
  const fs::path exe = dir.path() / "pelko";
  write_file(exe, fs::perms::owner_all);

  struct Case {
    std::optional<std::string> executable;
    bool added;
  };
  // The relative name "pelko" must not be added, even though a file with that name lies in the
  // home folder. The rule is that of installed_executable(): absolute, regular and executable.
  const Case cases[] = {{exe.string(), true}, {"pelko", false}, {(dir.path() / "missing").string(), false}};
  if (fs::exists("/Applications/Pelko.app")) GTEST_SKIP() << "a Pelko application is installed system-wide";
  for (const Case& c : cases) {
    Config config;
    config.browser = with_executable(*c.executable);
    ResolvedMcpServers r;
    add_builtin_browser_servers(config, r, state(), env);
    EXPECT_EQ(r.servers.contains("pelko"), c.added) << *c.executable;
    if (c.added) {
      // std::get throws when the transport is of another kind, so a wrong transport also fails the
      // test. The environment is empty because env sets none of the bridge variables.
      const auto& t = std::get<ResolvedMcpTransport::Stdio>(r.servers.at("pelko").transport.value);
      EXPECT_EQ(t.args, (std::vector<std::string>{"browser", "--state-dir", "/tmp/state", "bridge"}));
      EXPECT_TRUE(t.env.empty());
    }
  }
  // Switched off: no entry even with an executable.
  Config off;
  off.browser = with_executable(exe.string());
  // The executable is the one that was accepted above, so the switch alone decides this result.
  off.browser.enabled = false;
  ResolvedMcpServers r;
  add_builtin_browser_servers(off, r, state(), env);
  EXPECT_FALSE(r.servers.contains("pelko"));
}

TEST(BuiltinServers, UserBrowserServersSuppressPlaywrightAndKeepTheirNames) {
  mcp::McpServerConfig plain;
  plain.command = "run";
  // Each entry starts as a copy of the working plain server and changes just what its case is
  // about.
  auto entry = [&](auto f) {
    mcp::McpServerConfig e = plain;
    f(e);
    return e;
  };
  struct Case {
    const char* label;
    std::map<std::string, mcp::McpServerConfig> servers;
    bool builtin_playwright;
  };
  // A user's server replaces the built-in Playwright in any of three ways: by taking its name, by
  // declaring the browser capability, or by having the package among its arguments. A version
  // suffix such as @latest does not prevent the match, and a switched-off or invalid entry still
  // counts.
  const std::vector<Case> cases = {
      {"plain server", {{"tools", plain}}, true},
      {"named playwright", {{"playwright", plain}}, false},
      {"named playwright, switched off", {{"playwright", entry([](auto& e) { e.enabled = false; })}}, false},
      {"named playwright, invalid", {{"playwright", entry([](auto& e) { e.command = ""; })}}, false},
      {"browser capability", {{"b", entry([](auto& e) { e.capability = McpServerCapability::browser; })}}, false},
      {"runs the package",
       {{"t", entry([](auto& e) {
           e.args = {"-y", "@playwright/mcp@latest"};
         })}},
       false},
      {"runs the package, invalid",
       {{"t", entry([](auto& e) {
           e.args = {"@playwright/mcp"};
           e.url = "https://x";
         })}},
       false},
  };
  for (const Case& c : cases) {
    Config config;
    config.playwright.enabled = true;
    // The user's servers are resolved first because add_builtin_browser_servers works on the
    // resolved lists. The lossy form succeeds even for invalid entries, which is why ASSERT_TRUE
    // holds for each case.
    auto r = mcp::McpServersConfig{c.servers}.resolve_lossy_with_source(McpServerSource{}, {});
    ASSERT_TRUE(r) << c.label;
    add_builtin_browser_servers(config, *r, state(), {});
    // The name alone proves nothing, since the user's own server may also be called "playwright".
    // The source tells the two apart.
    bool builtin = r->servers.contains("playwright") &&
                   r->servers.at("playwright").source ==
                       McpServerSource{McpServerSource::Builtin{mcp::BuiltinBrowserServer::Playwright}};
    EXPECT_EQ(builtin, c.builtin_playwright) << c.label;
    // Where the built-in server is expected, it must not be listed as disabled too. In the other
    // cases the check passes whatever disabled holds, as a user's switched-off "playwright" may be
    // there.
    EXPECT_FALSE(r->disabled.contains("playwright") && c.builtin_playwright) << c.label;
  }

  // A configured "chrome", usable, switched off or invalid, stays as it is; managed names count too.
  for (auto [label, e] : {std::pair{"usable", plain}, std::pair{"off", entry([](auto& e) { e.enabled = false; })},
                          std::pair{"invalid", entry([](auto& e) { e.command = " "; })}}) {
    Config config;
    config.browser.chrome_enabled = true;
    auto r = mcp::McpServersConfig{{{"chrome", e}}}.resolve_lossy_with_source(McpServerSource{}, {});
    ASSERT_TRUE(r);
    // A copy taken before the call lets the maps be compared whole, which shows that nothing was
    // changed or added beside "chrome".
    ResolvedMcpServers before = *r;
    add_builtin_browser_servers(config, *r, state(), {});
    EXPECT_EQ(r->servers, before.servers) << label;
    EXPECT_EQ(r->invalid, before.invalid) << label;
    // Playwright is off in this configuration, so the call adds its own disabled entry. It is
    // taken out here so that the rest can be compared with the earlier state.
    r->disabled.erase("playwright");
    EXPECT_EQ(r->disabled, before.disabled) << label;
  }
  Config config;
  config.browser.chrome_enabled = true;
  ResolvedMcpServers r;
  // The managed entry is inserted by hand because resolving leaves that map empty. Its name alone
  // is enough to keep the built-in bridge out.
  r.managed.emplace("chrome", mcp::ResolvedMcpServerConfig{});
  add_builtin_browser_servers(config, r, state(), {});
  EXPECT_FALSE(r.servers.contains("chrome"));
}

// ---------------------------------------------------------------------------------------------
// The resolved list

TEST(ResolvedList, ThroughConfigPath) {
  mcp::McpServerConfig e;
  e.command = "run";
  Config config;
  config.mcp = mcp::McpServersConfig{{{"local", e}}};
  // The folder of config.toml becomes the state root: the script path below starts with
  // /home/u/.velmora. The file's path is also recorded as the source of each configured server,
  // here "local".
  auto r = resolve_mcp_servers_lossy_with_config_path(config, "/home/u/.velmora/config.toml", {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->servers.at("local").source,
            McpServerSource{McpServerSource::ConfigFile{fs::path("/home/u/.velmora/config.toml")}});
  EXPECT_EQ(std::get<mcp::McpTransportSummary::Stdio>(r->disabled.at("playwright").summary.value).args.front(),
            "/home/u/.velmora/playwright/0.0.83/node_modules/@playwright/mcp/cli.js");

  // The root comes out as /tmp/state, the same as in state(), so the shared argument list applies.
  // An empty configuration yields just the disabled Playwright entry.
  auto bare = resolve_mcp_servers_lossy_with_config_path(Config{}, "/tmp/state/config.toml", {});
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_TRUE(bare->servers.empty());
  EXPECT_TRUE(bare->invalid.empty());
  EXPECT_TRUE(bare->managed.empty());
  ASSERT_EQ(bare->disabled.size(), 1u);
  EXPECT_EQ(std::get<mcp::McpTransportSummary::Stdio>(bare->disabled.at("playwright").summary.value).args,
            kPlaywrightCommandArgs);
}

TEST(ResolvedList, ConfigPathErrors) {
  mcp::McpServerConfig e;
  e.command = "run";
  Config bad_name;
  bad_name.mcp = mcp::McpServersConfig{{{"a.b", e}}};
  const std::string root_error = "config error: state root must be an absolute directory without parent traversal";
  const std::string parent_error = "config error: config path must have a parent directory";
  struct Case {
    const char* path;
    const Config* config;
    std::string message;
  };
  Config plain;
  // Two checks come one after the other. "" and "/" have no parent and fail the first.
  // "config.toml" has an empty parent, "/config.toml" has the file system root and
  // "/a/../config.toml" has one with a parent step, so these pass the first and are refused as
  // state roots.
  const Case cases[] = {
      {"config.toml", &plain, root_error},
      {"/config.toml", &plain, root_error},
      {"/a/../config.toml", &plain, root_error},
      {"", &plain, parent_error},
      {"/", &plain, parent_error},
      {"", &bad_name, parent_error},  // the path is checked before the servers
      {"/tmp/state/config.toml", &bad_name,
       "config error: mcp server name \"a.b\": mcp server name contains disallowed character '.'; allowed: "
       "[A-Za-z0-9_-]"},
  };
  for (const Case& c : cases) {
    auto r = resolve_mcp_servers_lossy_with_config_path(*c.config, c.path, {});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().to_string(), c.message) << c.path;
  }
}

TEST(ResolvedList, FromTheHomeStateRoot) {
  dovek_testing::TempHome home;
  mcp::McpServerConfig e;
  e.command = "run";
  Config config;
  config.mcp = mcp::McpServersConfig{{{"local", e}}};
  config.playwright.enabled = true;
  auto r = resolve_mcp_servers_lossy(config, home.env());
  ASSERT_TRUE(r) << r.error().to_string();
  // Found through the home folder, the source is a ConfigFile without a path, unlike the result of
  // the variant that is given one.
  EXPECT_EQ(r->servers.at("local").source, McpServerSource{McpServerSource::ConfigFile{}});
  EXPECT_EQ(std::get<ResolvedMcpTransport::Stdio>(r->servers.at("playwright").transport.value)
                .env.at("PLAYWRIGHT_BROWSERS_PATH"),
            (home.state_root() / "playwright/browsers").string());

  Config bad_name;
  bad_name.mcp = mcp::McpServersConfig{{{"a.b", e}}};
  auto bad = resolve_mcp_servers_lossy(bad_name, home.env());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(), ::testing::StartsWith("config error: mcp server name \"a.b\""));
  // The same configuration resolved above, so the missing home folder is what causes this error.
  auto homeless = resolve_mcp_servers_lossy(config, Environment());
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().to_string(), "config error: could not resolve home directory");
}

}  // namespace
}  // namespace dovek_config::browser
