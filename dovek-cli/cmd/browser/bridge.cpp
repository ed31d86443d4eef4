/*
 * Runs the browser bridge: a Node script, embedded here as text, that offers browser tools over
 * MCP on stdin and stdout. The C++ side checks the configuration, prepares an engine bundle,
 * writes the script into its scratch folder, starts node on it and blocks until it exits. Inside
 * the script, tool calls go through one promise queue, and each picks a connected profile, does
 * its work and closes the browser connection before the next begins. With --profiles the script
 * prints the connected profile names and ends instead of serving tools. Failures on the C++ side
 * come back as CliError values.
 */
#include "dovek-cli/cmd/browser/bridge.h"

#include <fcntl.h>

#include "config/config.h"
#include "config/paths.h"
#include "desktop/bundle.h"
#include "env/environment.h"
#include "fs/file.h"
#include "process/child.h"
#include "velmora-program/browser_rules.h"
#include "velmora-program/exec_lines.h"

namespace velmora::cmd::browser {

namespace {

namespace fs = std::filesystem;

// The modules it imports come from the desktop engine's module archive, unpacked beside it.
constexpr std::string_view kBridgeScript = R"js(// The browser bridge: MCP tools over the Velmora browser extension.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { execFile } from "node:child_process";
import { z } from "zod";
import { connectBrowser } from "@velmora/browser-use";

const chrome = process.env.VELMORA_BROWSER_PROVIDER === "chrome";
const browserName = chrome ? "Google Chrome" : "Pelko";
const browser = connectBrowser({ provider: chrome ? "chrome" : "pelko" });

const profile = z.string().min(1).max(160).optional().describe("Connected profile ID when several are open.");

async function chooseProfile(id) {
  let profiles = await browser.listProfiles();
  if (id !== undefined) profiles = profiles.filter((p) => p.id === "chrome:" + id);
  if (profiles.length === 0) {
    throw new Error("Open " + browserName + " with its Velmora browser extension enabled, then retry.");
  }
  if (profiles.length > 1) {
    const choices = profiles.map((p) => ({ id: p.id.replace(/^chrome:/, ""), name: p.name }));
    throw new Error("Choose one connected " + browserName + " profile: " + JSON.stringify(choices));
  }
  await browser.selectProfile(profiles[0].id);
}

function pageUrl(text) {
  const refused = new Error("Use an HTTP or HTTPS URL without credentials.");
  if (typeof text !== "string" || text.length > 8192) throw refused;
  let url;
  try {
    url = new URL(text);
  } catch {
    throw refused;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username || url.password) throw refused;
  return url;
}

function isWebUrl(text) {
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:";
  } catch {
    return false;
  }
}

function requireChromeAccess() {
  const args = ["browser", "--state-dir", process.env.VELMORA_BROWSER_STATE_DIR, "chrome", "status"];
  return new Promise((resolve, reject) => {
    execFile(process.env.VELMORA_BROWSER_CLI, args, (error, stdout) => {
      if (!error && String(stdout).trim() === "true") resolve();
      else reject(new Error("Enable Google Chrome in /browser first."));
    });
  });
}

// One call at a time: the extension package keeps one selected profile for the whole process.
let queue = Promise.resolve();
function serialized(run) {
  return (args, extra) => {
    const call = queue.then(async () => {
      extra?.signal?.throwIfAborted();
      try {
        if (chrome) await requireChromeAccess();
        const result = await run(args);
        return { content: [{ type: "text", text: JSON.stringify(result) }] };
      } finally {
        await browser.close();
      }
    });
    queue = call.catch(() => {});
    return call;
  };
}

async function openPage({ url, profile: id }) {
  const target = pageUrl(url);
  await chooseProfile(id);
  const tab = await browser.openTab();
  await tab.goto(target.href);
  const page = await tab.evaluate((origin) => {
    if (location.origin !== origin) return { redirectedTo: location.origin };
    const links = Array.from(document.querySelectorAll("a[href]"))
      .slice(0, 40)
      .map((a) => ({ text: (a.innerText || "").trim().slice(0, 100), url: a.href.slice(0, 1024) }));
    return {
      title: document.title.slice(0, 256),
      text: (document.body ? document.body.innerText : "").slice(0, 10000),
      links,
    };
  }, target.origin);
  await tab.keepAsDeliverable();
  return page;
}

async function findTabs({ title, origin, profile: id }) {
  const query = title.trim().toLowerCase();
  await chooseProfile(id);
  const tabs = (await browser.listTabs()).filter(
    (t) => isWebUrl(t.url) && String(t.title).toLowerCase().includes(query),
  );
  if (origin === undefined) return [...new Set(tabs.map((t) => new URL(t.url).origin))].slice(0, 20);
  return tabs
    .filter((t) => new URL(t.url).origin === origin)
    .slice(0, 20)
    .map((t) => ({ title: String(t.title).slice(0, 256), url: t.url }));
}

async function useTab({ url, frameUrl, action, target, value, profile: id }) {
  pageUrl(url);
  await chooseProfile(id);
  const matching = (await browser.listTabs()).filter((t) => t.url === url);
  if (matching.length !== 1) throw new Error("Expected one open Chrome tab with that URL. Check the open tabs.");
  const tab = await browser.claimTab(matching[0]);
  try {
    if (action === "read") return await tab.read({ frameUrl });
    return await tab.act({ action, target, value, frameUrl });
  } finally {
    await tab.finalizeAsDeliverable();
  }
}

if (process.argv.includes("--profiles")) {
  try {
    const names = (await browser.listProfiles()).map((p) => p.name);
    console.log(
      names.length > 0
        ? "Connected " + browserName + " profiles: " + names.join(", ")
        : "No connected " + browserName + " profile. Open " + browserName + " and enable its extension.",
    );
  } finally {
    await browser.close();
  }
} else {
  const server = new McpServer({ name: chrome ? "chrome" : "pelko", version: "1" });
  const url = z.string().max(8192);
  server.registerTool(
    "open_page",
    {
      description:
        "Open an HTTP(S) page in a new tab in the user's local " +
        browserName +
        " browser and read its visible text and links. Use a returned link URL to visit another page.",
      inputSchema: { url, profile },
    },
    serialized(openPage),
  );
  if (chrome) {
    server.registerTool(
      "find_tabs",
      {
        description:
          "Find Chrome tabs by title. First call returns matching origins. Pass one returned origin to get titles and full URLs for that origin.",
        inputSchema: { title: z.string().trim().min(1).max(256), origin: z.string().optional(), profile },
      },
      serialized(findTabs),
    );
    server.registerTool(
      "use_tab",
      {
        description:
          "Read an existing Google Chrome tab or operate one named control. Choose its exact URL from find_tabs. For an embedded form pass its frameUrl as shown by read. For click, fill or select, give the exact accessible control name. For a native select, use an option label. For a custom combobox, click it and then click the option. Verify submissions with read.",
        inputSchema: {
          url,
          frameUrl: z.string().optional(),
          action: z.enum(["read", "click", "fill", "select"]),
          target: z.string().min(1).max(256).optional(),
          value: z.string().max(4096).optional(),
          profile,
        },
      },
      serialized(useTab),
    );
  }
  server.server.onclose = () => {
    void browser.close();
  };
  await server.connect(new StdioServerTransport());
}
)js";

// Builds the error for a child that ended without success. An exit code of 1 gives "Browser bridge
// exited with exit status: 1"; without a code the signal number is reported instead.
velmora_program::CliError bridge_exit(const dovek_process::ExitStatus& status) {
  // The test is whether a code is present, not whether it is nonzero, because the optional
  // converts to true even when it holds 0.
  if (auto code = status.code())
    return velmora_program::CliError("Browser bridge exited with exit status: " + std::to_string(*code));
  // With neither a code nor a signal the message reports signal 0, so the text is always complete.
  return velmora_program::CliError("Browser bridge exited with signal: " + std::to_string(status.signal().value_or(0)));
}

// Wires one standard stream of the child. Index 0 is stdin, 1 is stdout and any other value
// selects stderr, but the same index also addresses spec.files, so callers must stay within 0 to
// 2. For example, index 1 with fd 7 sets spec.out to File and files[1] to 7. The descriptor is
// only recorded: nothing here duplicates or closes it.
void set_stream(dovek_process::Spec& spec, int index, int fd) {
  // This has to be a reference, since the assignments below must change the spec itself and not a
  // copy.
  dovek_process::Stream& stream = index == 0 ? spec.in : index == 1 ? spec.out : spec.err;
  // A negative descriptor means the caller gave none, so the child shares the parent's stream and
  // the files slot is left untouched.
  if (fd < 0) {
    stream = dovek_process::Stream::Inherit;
    return;
  }
  stream = dovek_process::Stream::File;
  spec.files[index] = fd;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. Rules to keep when
// editing the script: the queue swallows a failed call's error for itself only, so the caller
// still sees it and later calls still run. find_tabs without an origin returns at most 20 distinct
// origins, and with one returns at most 20 tabs of that origin. use_tab needs exactly one tab with
// the given URL. open_page returns only the new origin when a redirect leaves the requested one.
std::string_view bridge_script() { return kBridgeScript; }

// Blocks for the whole life of the bridge, which in tool mode means until the node process ends.
// The checks run before anything is unpacked, so a disabled browser costs no bundle work.
std::expected<void, velmora_program::CliError> run_bridge(const dovek_config::paths::Paths& paths, bool profiles,
                                                          bool chrome, const dovek_env::Environment& env,
                                                          const BridgeOptions& options) {
  auto config = dovek_config::Config::load(paths);
  if (!config) return std::unexpected(velmora_program::CliError(config.error().to_string()));
  if (chrome) {
    // Checked once here at start. The script asks again through the CLI before each Chrome tool
    // call, so turning the setting off also stops a bridge that is already running.
    if (!config->browser.chrome_enabled)
      return std::unexpected(velmora_program::CliError("Enable Google Chrome in /browser first."));
  } else {
    if (!config->browser.enabled) return std::unexpected(velmora_program::CliError("Enable Pelko in /browser."));
    auto installed = config->browser.installed_executable(env);
    if (!installed) return std::unexpected(velmora_program::CliError("Install Pelko in /browser."));
    // The failed check is returned as it is, so its own message reaches the caller unchanged.
    if (auto present = velmora_program::browser_rules::check_pelko_extension(*installed); !present) return present;
  }
  // The modules are unpacked into a scratch folder of this run, removed when `bundle` goes.
  auto bundle = options.engine ? dovek_desktop::bundle::prepare_from(paths.root(), *options.engine)
                               : dovek_desktop::bundle::prepare(paths.root());
  // The bundle must stay alive until the child has exited, because node loads its program and
  // modules from it. As a local it lasts until this function returns, which is after the wait.
  if (!bundle) return std::unexpected(velmora_program::CliError(bundle.error().message()));
  const fs::path scratch = bundle->session.path();
  // Node resolves bare imports such as "zod" starting from the importing file's folder, not from
  // the working directory, so the script's location matters. The .mjs ending makes node treat it
  // as an ES module, which its import statements and top-level await require.
  const fs::path script = scratch / "pelko-bridge.mjs";
  {
    // The inner block ends the file object's life before node is started. Mode 0600 limits a newly
    // created file to its owner, and O_TRUNC drops old content if the file already exists.
    auto file = dovek_fs::file::open(script, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (!file) return std::unexpected(velmora_program::CliError("write " + script.string(), {file.error().message()}));
    if (auto written = dovek_fs::file::write_all(file->get(), kBridgeScript); !written)
      return std::unexpected(velmora_program::CliError("write " + script.string(), {written.error().message()}));
  }
  // The script takes its provider, state folder and CLI path from environment variables. It
  // compares the provider with exactly "chrome" and treats any other value, or none, as Pelko. A
  // lookup supplied in the options replaces the one that finds the current executable.
  auto vars = velmora_program::browser_rules::bridge_environment(
      chrome ? velmora_program::browser_rules::BridgeProvider::Chrome
             : velmora_program::browser_rules::BridgeProvider::Pelko,
      paths.root(), env,
      options.executable ? options.executable : [] { return velmora_program::exec_lines::current_executable(); });
  if (!vars) return std::unexpected(vars.error());
  std::vector<std::string> entries;
  // Each pair becomes one entry, so the name VELMORA_BROWSER_PROVIDER with the value chrome gives
  // "VELMORA_BROWSER_PROVIDER=chrome".
  for (const auto& [name, value] : *vars) entries.push_back(name + "=" + value);

  dovek_process::Spec spec;
  // Node is taken from the bundle by full path, so the result does not depend on a node found
  // through PATH.
  spec.program = bundle->engine / "node";
  spec.args = {script.native()};
  // The flag has to follow the script path: node would read anything before it as an option of its
  // own. Finding no profile still prints a message and ends normally, so it is not an error here.
  if (profiles) spec.args.push_back("--profiles");
  spec.env = dovek_env::Environment::from_entries(entries);
  spec.cwd = scratch;
  // In tool mode stdin and stdout carry the MCP messages, so nothing else may be written to
  // stdout. That leaves stderr for diagnostics.
  set_stream(spec, 0, options.in);
  set_stream(spec, 1, options.out);
  set_stream(spec, 2, options.err);
  auto child = dovek_process::spawn(spec);
  if (!child)
    return std::unexpected(velmora_program::CliError("start " + spec.program.string(), {child.error().message()}));
  (*child)->wait();
  // Read only after the wait, when the child has ended; -1 stands in if no status was recorded.
  const dovek_process::ExitStatus status{(*child)->status().value_or(-1)};
  if (!status.success()) return std::unexpected(bridge_exit(status));
  return {};
}

}  // namespace velmora::cmd::browser
