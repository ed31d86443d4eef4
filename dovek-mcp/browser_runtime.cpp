/*
 * Finds out whether the browser server could run by starting Node.js twice: once for its version,
 * once with an embedded script that looks for the browser and can launch it. check_ready drives
 * this in order, version, package files, script, and the first failure ends it with a typed error
 * whose message tells the user what to do. Both processes go through run_captured, which collects
 * their output, enforces a time limit and ends the whole process group when needed. The script
 * answers in JSON, and parse_probe turns that into the browser's path or an error.
 */
#include "dovek-mcp/browser_runtime.h"

#include <signal.h>

#include <charconv>
#include <limits>

#include "async/race.h"
#include "async/task.h"
#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/operation_races.h"
#include "fs/file.h"
#include "process/child.h"
#include "process/pipes.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_mcp::browser_runtime {

namespace fs = std::filesystem;
using dovek_async::Async;
using E = BrowserRuntimeError;

namespace {

constexpr std::string_view kNodeHint =
    "Install Node.js 22 or newer with npm, add their bin directory to the Dovek server's PATH, then run `velmora "
    "playwright setup`. Download an LTS release from https://nodejs.org/en/download (Debian 13 ships an older Node "
    "version).";

constexpr std::string_view kSandbox =
    "The browser sandbox is unavailable. On Linux with AppArmor user-namespace restrictions, generate a scoped policy "
    "with `velmora playwright apparmor-profile > ~/.velmora/playwright.apparmor`, install it with `sudo install -m "
    "0644 ~/.velmora/playwright.apparmor /etc/apparmor.d/velmora-playwright`, then load it with `sudo apparmor_parser "
    "-r /etc/apparmor.d/velmora-playwright` and retry `velmora playwright check`. Other sandbox failures require "
    "checking the host policy. Setup does not disable sandboxing.";

// Run with `node -e`, so process.argv[1] is the entry path and argv[2] is "true" when the browser
// is to be launched. createRequire resolves playwright-core from the entry's own dependency tree,
// not from the current folder. It prints a single JSON object with status and detail; the status
// words must stay in step with parse_probe. Failures it recognises are also reported this way and
// not through the exit status. The launch opens only about:blank, so it needs no network.
constexpr std::string_view kProbeScript = R"JS(const {createRequire} = require('module');
const fs = require('fs');
const out = (status, detail) => process.stdout.write(JSON.stringify({status, detail}));
(async () => {
  let browser;
  try {
    const req = createRequire(process.argv[1]);
    const pw = req('playwright-core');
    const exe = pw.chromium.executablePath();
    if (!fs.existsSync(exe)) { out('missing_browser', exe); return; }
    if (process.argv[2] !== 'true') { out('installed', exe); return; }
    browser = await pw.chromium.launch({channel: 'chrome-for-testing', headless: true, chromiumSandbox: true, timeout: 15000});
    const page = await browser.newPage();
    await page.goto('about:blank');
    await browser.close();
    browser = undefined;
    out('ready', exe);
  } catch (e) {
    if (e && e.code === 'MODULE_NOT_FOUND') { out('missing_package', 'The pinned provider dependency tree is incomplete'); return; }
    const m = String(e && e.message !== undefined ? e.message : e).replace(/\x1b\[[0-9;]*m/g, '');
    let s = 'launch_failed';
    if (/Host system is missing dependencies|error while loading shared libraries|cannot open shared object file/.test(m)) s = 'missing_libraries';
    else if (/No usable sandbox|Running as root without --no-sandbox|Failed to move to new namespace|Operation not permitted.*sandbox/.test(m)) s = 'sandbox_unavailable';
    out(s, m.slice(0, 2000));
  } finally {
    if (browser) { try { await browser.close(); } catch (_) {} }
  }
})().catch(() => process.exit(1));
)JS";

enum class Ended { Exited, TimedOut, Cancelled };

// When `ended` is not Exited, the output may be cut short and exit_status keeps its initial -1, so
// check `ended` before reading `output`.
struct Run {
  Ended ended = Ended::Exited;
  ProbeOutput output;
};

// Reads a pipe to its end; a read error ends it like the end would.
Async<void> read_all(const dovek_fs::file::Fd& fd, std::string& into) {
  // There is no size cap: the limit passed is the largest size_t. `into` belongs to the caller and
  // must stay alive until the read is over.
  auto read = dovek_process::read_to_end(fd, into, std::numeric_limits<size_t>::max());
  (void)co_await std::move(read);
}

Async<void> exited(std::shared_ptr<dovek_process::Child> child) {
  auto wait = dovek_process::wait_exit(std::move(child));
  co_await std::move(wait);
}

Async<bool> exited_within(std::shared_ptr<dovek_process::Child> child, std::chrono::seconds limit) {
  // The race gives the index of the winner: 0 is the exit, 1 the time limit.
  auto r = race::first(exited(child), race::sleep(limit));
  co_return co_await std::move(r) == 0;
}

// How a process past its limit or cancelled is ended with its group.
enum class Stop {
  Graceful,  // SIGTERM, 5 seconds, SIGKILL, 1 second: the probe script, which may hold a browser
  AtOnce,    // SIGKILL, 1 second: the version check, which is over at its limit
};

// The negative pid addresses the process group, so helpers such as browser processes started by
// the child get the signal too. This relies on the child leading its own group, which run_captured
// arranges. A graceful stop sends SIGKILL only if the child is still there after 5 seconds.
Async<void> terminate_group(std::shared_ptr<dovek_process::Child> child, Stop how) {
  if (how == Stop::Graceful) {
    ::kill(-child->pid(), SIGTERM);
    auto graceful = exited_within(child, std::chrono::seconds(5));
    if (co_await std::move(graceful)) co_return;
  }
  ::kill(-child->pid(), SIGKILL);
  // This wait is bounded as well, so a child that does not go away cannot hold the caller for
  // longer than one more second.
  auto killed = exited_within(child, std::chrono::seconds(1));
  co_await std::move(killed);
}

// Starts the command and waits for its end, the cancel token or the limit, whichever comes first.
// A failed start is an error, while a cancelled or timed-out run is a normal result marked in
// `ended`.
[[nodiscard]] Async<std::expected<Run, dovek_fs::io::IoError>> run_captured(
    const stdio_launch::Command& cmd, std::chrono::seconds limit, dovek_execution_contracts::cancel::CancelToken cancel,
    Stop stop, dovek_async::Executor blocking) {
  dovek_process::Spec spec = stdio_launch::process_spec(cmd);
  // Needed by terminate_group: without a group of its own, the child's pid would not name a
  // process group to signal.
  spec.own_process_group = true;
  // Started on the blocking pool: the start looks the program and the folder up in the file system.
  auto spawning = dovek_async::run_blocking(std::move(blocking), [spec] { return dovek_process::spawn(spec); });
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(spawned.error());
  std::shared_ptr<dovek_process::Child> child(std::move(*spawned));
  Run run;
  // Both pipes are drained while waiting for the exit. Reading them only afterwards could hang,
  // because a child that fills a pipe blocks and never exits. It also means that a descendant
  // holding a pipe open keeps the run going after the child itself is gone, up to the limit.
  auto finished =
      race::both(race::both(read_all(child->out, run.output.out), read_all(child->err, run.output.err)), exited(child));
  // The order fixes the meaning of `winner`: 0 finished, 1 cancelled, 2 timed out.
  auto r = race::first(std::move(finished), cancel.cancelled(), race::sleep(limit));
  size_t winner = co_await std::move(r);
  if (winner != 0) {
    run.ended = winner == 1 ? Ended::Cancelled : Ended::TimedOut;
    auto t = terminate_group(child, stop);
    co_await std::move(t);
    co_return run;
  }
  auto st = child->status();
  // A missing status, or one without an exit code, becomes -1, which parse_probe does not accept
  // as success.
  run.output.exit_status = st ? dovek_process::ExitStatus{*st}.code().value_or(-1) : -1;
  co_return run;
}

}  // namespace

std::string BrowserRuntimeError::message() const {
  // One overload per alternative of Value: an alternative added without its text here fails to
  // compile in std::visit.
  struct V {
    std::string operator()(const MissingNode&) const {
      return "Node.js is missing from the MCP child PATH. " + std::string(kNodeHint);
    }
    std::string operator()(const NodeTooOld& e) const {
      return "Node.js 22 or newer is required (found " + e.found + "). " + std::string(kNodeHint);
    }
    std::string operator()(const MissingPackage&) const {
      return "The pinned browser provider package is missing or incomplete. Run `velmora playwright setup`.";
    }
    std::string operator()(const MissingBrowser& e) const {
      return "The matching browser binary is missing: " + e.path + ". Run `velmora playwright setup`.";
    }
    std::string operator()(const MissingLibraries& e) const {
      return "Browser system libraries are missing: " + e.message +
             ". Run `velmora playwright setup --with-deps` to explicitly install system dependencies (may request "
             "sudo).";
    }
    std::string operator()(const SandboxUnavailable&) const { return std::string(kSandbox); }
    std::string operator()(const LaunchFailed& e) const {
      return "Browser launch failed: " + e.message +
             ". Check `velmora playwright check` and the host's sandbox/permissions.";
    }
    std::string operator()(const ProbeFailed& e) const { return "Browser readiness probe failed: " + e.message; }
    std::string operator()(const ProbeTimedOut&) const { return "Browser readiness probe timed out"; }
    std::string operator()(const ProbeCancelled&) const { return "Browser readiness probe cancelled"; }
    std::string operator()(const Command& e) const { return "Browser runtime command failed: " + e.error.message(); }
  };
  return std::visit(V{}, value_);
}

// The printed JSON decides the outcome. With status "missing_browser" and detail "/x/chrome" the
// result is MissingBrowser for /x/chrome, whatever the exit status was. A detail or status that is
// absent or not a string counts as empty, and the error stream is not looked at.
std::expected<std::string, BrowserRuntimeError> parse_probe(const ProbeOutput& output) {
  auto v = client::parse_json(output.out);
  if (!v) return std::unexpected(E{E::ProbeFailed{"invalid response; rerun `velmora playwright setup`"}});
  std::string detail;
  if (const auto* d = v->find("detail"); d && d->is_string()) detail = d->as_string();
  std::string status;
  if (const auto* s = v->find("status"); s && s->is_string()) status = s->as_string();
  // Success needs both the status word and exit status 0: a script that reported "installed" and
  // then ended badly is a failed probe.
  if (status == "ready" || status == "installed") {
    if (output.exit_status == 0) return detail;
    return std::unexpected(E{E::ProbeFailed{detail}});
  }
  if (status == "missing_package") return std::unexpected(E{E::MissingPackage{}});
  if (status == "missing_browser") return std::unexpected(E{E::MissingBrowser{detail}});
  if (status == "missing_libraries") return std::unexpected(E{E::MissingLibraries{detail}});
  if (status == "sandbox_unavailable") return std::unexpected(E{E::SandboxUnavailable{}});
  if (status == "launch_failed") return std::unexpected(E{E::LaunchFailed{detail}});
  // An unknown or empty status ends here, so a new status word in the script needs its own case
  // above.
  return std::unexpected(E{E::ProbeFailed{detail}});
}

// Installed means that a package.json beside the entry carries exactly the pinned version and that
// the entry is a regular file. A newer version does not count either, and every read or parse
// failure is simply "not installed".
bool package_entry_installed(const fs::path& entry) {
  // A bare file name has no parent path; going on would look for package.json in the current
  // folder.
  if (!entry.has_parent_path()) return false;
  auto fd = dovek_fs::file::open_regular(entry.parent_path() / "package.json");
  if (!fd) return false;
  auto text = dovek_fs::file::read_at_most(*fd, 1024 * 1024);
  if (!text) return false;
  auto v = client::parse_json(*text);
  if (!v) return false;
  const auto* version = v->find("version");
  if (!version || !version->is_string() || version->as_string() != kPinnedVersion) return false;
  std::error_code ec;
  return fs::is_regular_file(entry, ec);
}

// "v22.11.0" loses the "v", is cut at the first dot to "22" and gives 22. Without a dot the whole
// text is used.
std::optional<uint32_t> node_major(std::string_view text) {
  text = dovek_text::trim_ascii_space(text);
  if (text.empty()) return std::nullopt;
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('.'));
  // std::from_chars does not accept a leading plus sign, so one is removed beforehand.
  if (text.starts_with('+')) text.remove_prefix(1);
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The digits must fill the whole text: "22x" stops early and gives nothing, and 4294967296 is
  // out of range for 32 bits.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

Async<std::expected<std::string, BrowserRuntimeError>> node_version(fs::path cwd, dovek_env::Environment program_env,
                                                                    dovek_async::Executor blocking) {
  using R = std::expected<std::string, BrowserRuntimeError>;
  auto finding = stdio_launch::build_command(blocking, "node", {"--version"}, {}, cwd, program_env);
  auto node = co_await std::move(finding);
  // Whatever kept the command from being built is reported as missing Node.js, because that
  // message carries the install advice.
  if (!node) co_return R(std::unexpect, E::MissingNode{});
  // The caller's cancel token is not involved in this run, so check_ready tests it afterwards. An
  // ending other than a normal finish is therefore reported as a timeout.
  auto version_run = run_captured(*node, std::chrono::seconds(5), {}, Stop::AtOnce, std::move(blocking));
  auto version = co_await std::move(version_run);
  if (!version) co_return R(std::unexpect, E::Command{version.error()});
  if (version->ended != Ended::Exited) co_return R(std::unexpect, E::ProbeTimedOut{});
  // The exit status of node is not consulted: the version it prints decides.
  std::string text = dovek_text::lossy_utf8(version->output.out);
  std::string trimmed(dovek_text::trim_ascii_space(text));
  auto major = node_major(trimmed);
  // Text without a readable version is treated like an old version, and the message then shows
  // that text as what was found.
  if (!major || *major < 22) co_return R(std::unexpect, E::NodeTooOld{trimmed});
  co_return trimmed;
}

Async<std::expected<std::string, BrowserRuntimeError>> check_ready(
    fs::path entry, fs::path cwd, stdio_launch::EnvMap env, dovek_execution_contracts::cancel::CancelToken cancel,
    bool launch, dovek_env::Environment program_env, dovek_async::Executor blocking) {
  using R = std::expected<std::string, BrowserRuntimeError>;
  {
    auto version_op = node_version(cwd, program_env, blocking);
    auto version = co_await std::move(version_op);
    if (!version) co_return R(std::unexpect, std::move(version.error()));
  }
  // A cancellation during the version check is noticed only here, before any further work is
  // started.
  if (cancel.is_cancelled()) co_return R(std::unexpect, E::ProbeCancelled{});
  auto looking = dovek_async::run_blocking(blocking, [entry] { return package_entry_installed(entry); });
  if (!co_await std::move(looking)) co_return R(std::unexpect, E::MissingPackage{});
  // `env`, the server's own settings, goes to this child alone; the version check ran with an
  // empty map. The last two arguments become argv[1] and argv[2] of the script.
  auto finding = stdio_launch::build_command(
      blocking, "node",
      {"-e", std::string(kProbeScript), dovek_text::lossy_utf8(entry.native()), launch ? "true" : "false"},
      std::move(env), cwd, program_env);
  auto probe = co_await std::move(finding);
  if (!probe) co_return R(std::unexpect, E::Command{probe.error()});
  // 25 seconds leave room for the script's own 15-second launch timeout, so a slow browser can
  // still be reported by the script as a failed launch before the run is cut off here.
  auto probe_run = run_captured(*probe, std::chrono::seconds(25), cancel, Stop::Graceful, std::move(blocking));
  auto run = co_await std::move(probe_run);
  if (!run) co_return R(std::unexpect, E::Command{run.error()});
  // Both early endings are sorted out before parsing, since their output may be incomplete JSON
  // and would look like an invalid response.
  if (run->ended == Ended::Cancelled) co_return R(std::unexpect, E::ProbeCancelled{});
  if (run->ended == Ended::TimedOut) co_return R(std::unexpect, E::ProbeTimedOut{});
  co_return parse_probe(run->output);
}

}  // namespace dovek_mcp::browser_runtime
