// The browser bridge with a test desktop engine whose module archive holds stand-ins for the MCP
// server package (one JSON call per line), the schema package and the extension package (a
// browser described by browser.json in the home folder, its calls logged beside it).

#include "dovek-cli/cmd/browser/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/paths.h"
#include "desktop/engine_testing.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "fs/file.h"
#include "testing/temp_home.h"
#include "velmora-program/browser_rules.h"

namespace velmora::cmd::browser {
namespace {

namespace fs = std::filesystem;

// connect() first writes one line with the server's info and its tool names in registration order.
// It then starts a handler for each input line without waiting for earlier ones, so any
// one-at-a-time order seen in a test comes from the bridge script. Starting the handler inside
// then() turns even a synchronous throw into an error line. When input ends, the pending calls
// finish before onclose runs, so the connection's own close is logged last.
constexpr const char* kMcpServer = R"js(import { createInterface } from "node:readline";
export class McpServer {
  constructor(info) { this.info = info; this.tools = new Map(); this.server = {}; }
  registerTool(name, config, handler) { this.tools.set(name, handler); }
  async connect() {
    const write = (m) => process.stdout.write(JSON.stringify(m) + "\n");
    write({ server: this.info, tools: [...this.tools.keys()] });
    const pending = [];
    const lines = createInterface({ input: process.stdin });
    lines.on("line", (line) => {
      const { name, arguments: args } = JSON.parse(line);
      const signal = new AbortController().signal;
      pending.push(Promise.resolve().then(() => this.tools.get(name)(args, { signal }))
        .then((r) => write({ name, result: r.content[0].text }), (e) => write({ name, error: e.message })));
    });
    lines.on("close", async () => { await Promise.all(pending); this.server.onclose?.(); });
  }
}
)js";

// Every property is a function that returns another such proxy, so a chain like
// z.string().optional() works to any depth. Nothing is validated, so the argument errors the tests
// expect come from the bridge script and not from the schema.
constexpr const char* kSchema = R"js(const schema = () => new Proxy({}, { get: () => () => schema() });
export const z = new Proxy({}, { get: () => () => schema() });
)js";

// browser.json is read when connectBrowser is called, so malformed JSON throws there.
// bridge-run.json is overwritten on each connect and describes the latest one. Each step waits a
// few milliseconds before it logs, so two calls running at once would mix their lines in the log.
// That is what lets a test see the order.
constexpr const char* kExtension = R"js(import fs from "node:fs";
import path from "node:path";
const home = process.env.HOME;
const log = (call) => fs.appendFileSync(path.join(home, "browser-calls.log"), call + "\n");
export function connectBrowser(options) {
  const state = JSON.parse(fs.readFileSync(path.join(home, "browser.json"), "utf8"));
  fs.writeFileSync(path.join(home, "bridge-run.json"),
                   JSON.stringify({ env: process.env, argv: process.argv.slice(2), options }));
  const step = async (call, value) => { await new Promise((r) => setTimeout(r, 5)); log(call); return value; };
  return {
    listProfiles: () => step("listProfiles", state.profiles),
    selectProfile: (id) => step("selectProfile " + id),
    openTab: async () => {
      await step("openTab");
      return { goto: (u) => step("goto " + u), evaluate: () => step("evaluate", state.page),
               keepAsDeliverable: () => step("keep") };
    },
    listTabs: () => step("listTabs", state.tabs),
    claimTab: async (t) => {
      await step("claim " + t.url);
      return { read: () => step("read", { text: "tab text" }), act: (a) => step("act " + a.action + " " + a.target, "done"),
               finalizeAsDeliverable: () => step("finalize") };
    },
    close: () => step("close"),
  };
}
)js";

// "type":"module" makes Node load the packages' .js files as ES modules, which their import and
// export statements need.
constexpr const char* kModule = R"({"type":"module","main":"index.js"})";

// A test picks the switches with settings(), may replace the browser's state with browser(), runs
// bridge(), and then compares the output with the log from calls(). The engine, the streams and
// the home folder are separate temporary folders, so a run's files do not mix with the state being
// checked.
class BridgeTest : public dovek_testing::TempHomeTest {
 protected:
  // Without Node, GTEST_SKIP returns from here and the test body does not run, so no test meets a
  // half-built fixture.
  void SetUp() override {
    if (!dovek_desktop::engine_fixture::system_node()) GTEST_SKIP() << "no node on this machine";
    dovek_desktop::engine_fixture::write_engine(
        engine.path(),
        {.extra_modules = {
             {"node_modules/@modelcontextprotocol/sdk/package.json", kModule},
             {"node_modules/@modelcontextprotocol/sdk/server/mcp.js", kMcpServer},
             {"node_modules/@modelcontextprotocol/sdk/server/stdio.js", "export class StdioServerTransport {}\n"},
             {"node_modules/zod/package.json", kModule},
             {"node_modules/zod/index.js", kSchema},
             {"node_modules/@velmora/browser-use/package.json", kModule},
             {"node_modules/@velmora/browser-use/index.js", kExtension},
         }});
    // A bundle with its extension, which the Pelko bridge requires.
    const fs::path app = home() / "elsewhere/Pelko.app";
    dovek_testing::write_file(app / "Contents/MacOS/Chromium", "#!/bin/sh\n");
    fs::permissions(app / "Contents/MacOS/Chromium", fs::perms::owner_all);
    // The path comes from the program's own rule, so the fixture follows the bundle layout that
    // the check looks for.
    dovek_testing::write_file(velmora_program::browser_rules::extension_file(app), "crx");
    // settings() writes this path into config.toml, so it has to be set before a test calls it.
    executable = app / "Contents/MacOS/Chromium";
    // The ids carry a "chrome:" prefix as the extension gives them. The tools show and accept the
    // bare form, so "chrome:p1" is "p1" to a caller.
    browser(R"({"profiles":[{"id":"chrome:p1","name":"Work"}],"page":{"title":"Example","text":"hi","links":[]},)"
            R"("tabs":[{"title":"Inbox - Mail","url":"https://mail.example/inbox"},)"
            R"({"title":"Mail settings","url":"https://mail.example/settings"},)"
            R"({"title":"Other","url":"https://other.example/"}]})");
  }
  // Replaces the whole config.toml, so both switches are set on each call. The path goes into a
  // TOML string unescaped and must hold no quote or backslash.
  void settings(bool pelko, bool chrome) {
    dovek_testing::write_file(state_root() / "config.toml",
                              std::string("[browser]\nenabled = ") + (pelko ? "true" : "false") +
                                  "\nchrome_enabled = " + (chrome ? "true" : "false") +
                                  "\n[browser.native]\nexecutable = \"" + executable.string() + "\"\n");
  }
  // The text is written unchecked, which lets a test supply broken JSON. It takes effect at the
  // next run.
  void browser(const std::string& json) { dovek_testing::write_file(home() / "browser.json", json); }

  struct Ran {
    // Kept beside the output, since a run that fails may still have written something.
    std::expected<void, velmora_program::CliError> result;
    std::string out;
  };
  // The bridge with `lines` on its standard input, one call each.
  Ran bridge(bool profiles, bool chrome, const std::vector<std::string>& lines = {},
             std::optional<fs::path> cli = std::nullopt) {
    // Input is a finished file, so the child meets end-of-file after the last line and the run
    // ends by itself. With no lines it meets it at once.
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    dovek_testing::write_file(io.path() / "in", input);
    auto in = dovek_fs::file::open(io.path() / "in", O_RDONLY | O_CLOEXEC);
    // O_TRUNC keeps a second run in the same test from showing the first one's output.
    auto out = dovek_fs::file::open(io.path() / "out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto err = dovek_fs::file::open(io.path() / "err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const fs::path program = cli.value_or(VELMORA_BINARY);
    // The options hold bare descriptor numbers. The three file objects above own them and must
    // stay alive until run_bridge returns.
    BridgeOptions options{
        .engine = engine.path(),
        .executable = [program]() -> std::expected<fs::path, velmora_program::CliError> { return program; },
        .in = in->get(),
        .out = out->get(),
        .err = err->get()};
    // VELMORA_SECRET and PATH are included so that the profile test can show they do not reach the
    // child.
    const dovek_env::Environment env({{"HOME", home().string()},
                                      {"TMPDIR", io.path().string()},
                                      {"VELMORA_SECRET", "not for the bridge"},
                                      {"PATH", "/usr/bin:/bin"}},
                                     home());
    auto r = run_bridge(*dovek_config::paths::Paths::from_root(state_root()), profiles, chrome, env, options);
    return {std::move(r), dovek_testing::read_file(io.path() / "out")};
  }
  // Reading also removes the log, so each call returns just what was logged since the last one. A
  // test with several runs must call it between them, or the lines add up.
  std::string calls() {
    std::string s = dovek_testing::read_file(home() / "browser-calls.log");
    fs::remove(home() / "browser-calls.log");
    return s;
  }
  // With the error code given, a missing folder yields an empty list instead of an exception.
  // "Never made" and "made and emptied" therefore look the same to the tests.
  std::vector<std::string> scratch() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state_root() / "repl-scratch", ec))
      names.push_back(e.path().filename());
    return names;
  }

  // io holds the three stream files and also serves as the child's TMPDIR.
  dovek_testing::TempDir engine, io;
  fs::path executable;
};

// Success becomes "ok", so a run that wrongly succeeds shows up as a text mismatch and the absent
// error is never read.
std::string error_of(const std::expected<void, velmora_program::CliError>& r) { return r ? "ok" : r.error().display(); }

TEST_F(BridgeTest, RefusesBeforeAnythingStarts) {
  // A row with extension false deletes the extension file for good, so it has to stay last.
  struct Case {
    bool pelko, chrome, use_chrome;
    bool extension;
    const char* error;
  };
  // The first two rows show that the switches are independent: Chrome's access does not admit the
  // Pelko bridge, nor Pelko's the Chrome one. The third has the right switch on and fails on the
  // bundle.
  const Case cases[] = {
      {false, true, false, true, "Enable Pelko in /browser."},
      {true, false, true, true, "Enable Google Chrome in /browser first."},
      {true, false, false, false, "Install a Pelko release with the bundled Pelko Browser Use extension."},
  };
  for (const auto& c : cases) {
    settings(c.pelko, c.chrome);
    // Three steps up lead from Pelko.app/Contents/MacOS/Chromium to Pelko.app.
    if (!c.extension)
      fs::remove(velmora_program::browser_rules::extension_file(executable.parent_path().parent_path().parent_path()));
    EXPECT_EQ(error_of(bridge(/*profiles=*/true, c.use_chrome).result), c.error);
  }
  // The extension is already gone at this point, so the different message shows that a missing
  // executable is reported ahead of a missing extension.
  settings(true, false);
  fs::remove(executable);
  EXPECT_EQ(error_of(bridge(true, false).result), "Install Pelko in /browser.");
  // connectBrowser writes this file, so its absence covers all four runs above.
  EXPECT_FALSE(fs::exists(home() / "bridge-run.json")) << "no bridge ran";
}

TEST_F(BridgeTest, ListsProfilesWithOnlyTheCopiedVariables) {
  settings(true, true);
  auto pelko = bridge(/*profiles=*/true, /*chrome=*/false);
  ASSERT_TRUE(pelko.result) << pelko.result.error().display();
  EXPECT_EQ(pelko.out, "Connected Pelko profiles: Work\n");
  auto run = dovek_formats::json::parse(dovek_testing::read_file(home() / "bridge-run.json"));
  ASSERT_TRUE(run);
  std::vector<std::string> names;
  // PWD comes from the test engine's shell wrapper around Node.
  for (const auto& [name, value] : run->find("env")->as_object())
    if (name != "PWD") names.push_back(name);
  // HOME and TMPDIR are copied from the given environment and VELMORA_PELKO_ONLY is added for
  // Pelko. PATH and VELMORA_SECRET were set but must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"HOME", "TMPDIR", "VELMORA_PELKO_ONLY"}));
  // Listing selects no profile and opens no tab.
  EXPECT_EQ(calls(), "listProfiles\nclose\n");

  // Having no connected profile is still a success, with the advice printed on standard output.
  browser(R"({"profiles":[]})");
  auto chrome = bridge(true, true);
  ASSERT_TRUE(chrome.result) << chrome.result.error().display();
  EXPECT_EQ(chrome.out, "No connected Google Chrome profile. Open Google Chrome and enable its extension.\n");
  // Parsed again because the second run has overwritten the file.
  run = dovek_formats::json::parse(dovek_testing::read_file(home() / "bridge-run.json"));
  EXPECT_EQ(run->find("env")->find("VELMORA_BROWSER_PROVIDER")->as_string(), "chrome");
  EXPECT_EQ(run->find("env")->find("VELMORA_BROWSER_STATE_DIR")->as_string(), state_root().string());
  // Covers both runs, since they share one state root.
  EXPECT_EQ(scratch(), std::vector<std::string>{}) << "the scratch folder goes with the child";
}

TEST_F(BridgeTest, ServesOneCallAtATime) {
  settings(true, true);
  // All four handlers start together, so the log stays in order only if the bridge queues them.
  // The calls are a good URL, one with credentials, one with another scheme, and one naming a
  // profile that is not connected. The two bad URLs are refused before profiles are listed and log
  // just a close; the last lists profiles, finds no p2 and closes. With the connection's end that
  // makes five closes.
  auto r = bridge(false, false,
                  {R"({"name":"open_page","arguments":{"url":"https://example.com/a"}})",
                   R"({"name":"open_page","arguments":{"url":"https://user:pw@example.com/"}})",
                   R"({"name":"open_page","arguments":{"url":"ftp://example.com/"}})",
                   R"({"name":"open_page","arguments":{"url":"https://example.com/b","profile":"p2"}})"});
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(
      r.out,
      "{\"server\":{\"name\":\"pelko\",\"version\":\"1\"},\"tools\":[\"open_page\"]}\n"
      "{\"name\":\"open_page\",\"result\":\"{\\\"title\\\":\\\"Example\\\",\\\"text\\\":\\\"hi\\\",\\\"links\\\":[]}\"}"
      "\n"
      "{\"name\":\"open_page\",\"error\":\"Use an HTTP or HTTPS URL without credentials.\"}\n"
      "{\"name\":\"open_page\",\"error\":\"Use an HTTP or HTTPS URL without credentials.\"}\n"
      "{\"name\":\"open_page\",\"error\":\"Open Pelko with its Velmora browser extension enabled, then retry.\"}\n");
  // Each call ends with closing the browser runtime before the next begins.
  EXPECT_EQ(calls(),
            "listProfiles\nselectProfile chrome:p1\nopenTab\ngoto https://example.com/a\nevaluate\nkeep\nclose\n"
            "close\nclose\nlistProfiles\nclose\n"
            // and the connection's end
            "close\n");
}

TEST_F(BridgeTest, ChromeToolsAskTheProgramWhetherAccessIsStillOn) {
  // Pelko is off here, so the Chrome tools are shown to work without it.
  settings(false, true);
  // Two profiles make a call without one ambiguous, and the third tab puts a matching title on a
  // second origin.
  browser(R"({"profiles":[{"id":"chrome:p1","name":"Work"},{"id":"chrome:p2","name":"Home"}],)"
          R"("tabs":[{"title":"Inbox - Mail","url":"https://mail.example/inbox"},)"
          R"({"title":"Mail settings","url":"https://mail.example/settings"},)"
          R"({"title":"Other mail","url":"https://other.example/"}]})");
  // The first call names no profile and gets the choices back. The second matches three tabs on
  // two origins, so it returns each origin once instead of the tabs. The third adds an origin and
  // gets that origin's two tabs. "mail" finds "Inbox - Mail", so case is ignored. The fourth acts
  // on a tab by its exact URL.
  auto r = bridge(
      false, true,
      {R"({"name":"find_tabs","arguments":{"title":"MAIL"}})",
       R"({"name":"find_tabs","arguments":{"title":"mail","profile":"p2"}})",
       R"({"name":"find_tabs","arguments":{"title":"mail","origin":"https://mail.example","profile":"p2"}})",
       R"({"name":"use_tab","arguments":{"url":"https://mail.example/inbox","action":"click","target":"Send","profile":"p1"}})"});
  ASSERT_TRUE(r.result) << r.result.error().display();
  EXPECT_EQ(
      r.out,
      "{\"server\":{\"name\":\"chrome\",\"version\":\"1\"},\"tools\":[\"open_page\",\"find_tabs\",\"use_tab\"]}\n"
      "{\"name\":\"find_tabs\",\"error\":\"Choose one connected Google Chrome profile: "
      "[{\\\"id\\\":\\\"p1\\\",\\\"name\\\":\\\"Work\\\"},{\\\"id\\\":\\\"p2\\\",\\\"name\\\":\\\"Home\\\"}]\"}\n"
      "{\"name\":\"find_tabs\",\"result\":\"[\\\"https://mail.example\\\",\\\"https://other.example\\\"]\"}\n"
      "{\"name\":\"find_tabs\",\"result\":\"[{\\\"title\\\":\\\"Inbox - Mail\\\",\\\"url\\\":\\\"https://mail.example/"
      "inbox\\\"},{\\\"title\\\":\\\"Mail settings\\\",\\\"url\\\":\\\"https://mail.example/settings\\\"}]\"}\n"
      "{\"name\":\"use_tab\",\"result\":\"\\\"done\\\"\"}\n");
  (void)calls();

  // A program that no longer says true stops every call.
  const fs::path off = io.path() / "velmora-off";
  // config.toml still has Chrome on, so the bridge starts normally. Only this program's answer
  // differs, which shows that access is asked for again at the call and not just at the start.
  dovek_testing::write_file(off, "#!/bin/sh\necho false\n");
  fs::permissions(off, fs::perms::owner_all);
  auto refused = bridge(false, true, {R"({"name":"find_tabs","arguments":{"title":"mail"}})"}, off);
  ASSERT_TRUE(refused.result);
  // Only the end is compared, because the server's greeting line comes first.
  EXPECT_TRUE(refused.out.ends_with("{\"name\":\"find_tabs\",\"error\":\"Enable Google Chrome in /browser first.\"}\n"))
      << refused.out;
  // There is no listProfiles line, so the refusal came before the browser was asked anything.
  EXPECT_EQ(calls(), "close\nclose\n") << "the refused call's, then the connection's end";
}

TEST_F(BridgeTest, AFailingBridgeFailsTheCommand) {
  settings(true, false);
  // JSON.parse throws inside connectBrowser, and Node ends with status 1.
  browser("not json");
  EXPECT_EQ(error_of(bridge(true, false).result), "Browser bridge exited with exit status: 1");
  // The scratch folder must go after a failed run as well.
  EXPECT_EQ(scratch(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmora::cmd::browser
