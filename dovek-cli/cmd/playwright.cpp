/*
 * Installs a pinned browser runtime with npm and verifies that its browser launches. Setup builds
 * the new runtime in a staging folder, swaps it with the live one by renames, and then installs
 * the browser and runs the launch check from the live path; a failure after the swap goes through
 * a rollback to the previous runtime. A lock file held for the whole setup keeps two of them from
 * working on these folders at once. Installer steps are child processes that may borrow the
 * terminal, and asynchronous work runs on short-lived runtimes, so the public functions are plain
 * blocking calls.
 */
#include "dovek-cli/cmd/playwright.h"

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include "async/race.h"
#include "async/runtime.h"
#include "async/signals.h"
#include "async/task.h"
#include "config/paths.h"
#include "dovek-mcp/browser_runtime.h"
#include "env/environment.h"
#include "execution-contracts/cancel.h"
#include "fs/entry.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "process/child.h"
#include "process/pipes.h"
#include "process/terminal.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::playwright {

namespace {

namespace fs = std::filesystem;
namespace br = dovek_mcp::browser_runtime;
using dovek_async::Async;
using dovek_execution_contracts::cancel::CancelToken;

constexpr const char* kNpmHint =
    "Install Node.js 22 or newer with npm, add their bin directory to the Dovek server's PATH, then run `velmora "
    "playwright setup`. Download an LTS release from https://nodejs.org/en/download (Debian 13 ships an older Node "
    "version).";

velmora_program::CliError caused(std::string message, const dovek_fs::io::IoError& e) {
  return velmora_program::CliError(std::move(message), {e.message()});
}

// Whether the terminal on standard input has this program's group in the foreground.
bool owns_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

// Exited says only that the child ended, not that it succeeded. Stopped covers both a signal and
// the time limit, and leaves it to the caller to kill and reap the child.
enum class StepEnd { Exited, Stopped };

// Ctrl-C, and the signals that end a command whose terminal or session goes away: the installer
// runs in a process group of its own, so it must be stopped here or it runs on unowned.
Async<void> interrupted() { return dovek_async::wait_signals({SIGINT, SIGTERM, SIGHUP}); }

// The child's exit, or an interruption or the time limit, whichever comes first.
Async<StepEnd> await_step(std::shared_ptr<dovek_process::Child> child, std::chrono::milliseconds limit) {
  // The child is a parameter, which the coroutine's own frame keeps, and not a capture, which
  // would live in the lambda object. The exit status is dropped here; run_installer reads it from
  // the child afterwards.
  auto exited = [](std::shared_ptr<dovek_process::Child> c) -> Async<void> {
    (void)co_await dovek_process::wait_exit(std::move(c));
  };
  // The race yields the index of the winner, so the exit has to stay the first argument: 0 is the
  // exit, 1 a signal, 2 the limit.
  auto race = dovek_async::first_of(exited(child), interrupted(), dovek_async::sleep_for(limit));
  co_return co_await std::move(race) == 0 ? StepEnd::Exited : StepEnd::Stopped;
}

// Runs `op` on a runtime of its own, for the commands that start-up runs before its own.
template <class T>
T block(std::function<Async<T>(dovek_async::Executor blocking)> op) {
  // T cannot be void, because the result is handed over through an optional. That optional lets T
  // lack a default constructor, and it is filled by the time block_on returns. As the call blocks
  // until then, op may capture the caller's locals by reference.
  dovek_async::Runtime rt(1, 2);
  std::optional<T> out;
  dovek_async::block_on(rt.executor(), dovek_async::into(op(rt.blocking_executor()), out));
  return std::move(*out);
}

// The launch check, cancelled by Ctrl-C; the check itself is awaited to its end either way.
[[nodiscard]] Async<std::expected<std::string, br::BrowserRuntimeError>> launch_check(
    const dovek_config::paths::Paths& paths, dovek_env::Environment env, dovek_async::Executor blocking) {
  // The check and the watcher get the same token, so cancelling it in the watcher is what tells
  // the check to stop.
  CancelToken cancel;
  auto watch = [](CancelToken token) -> Async<void> {
    auto interruption = interrupted();
    co_await std::move(interruption);
    token.cancel();
    // The watcher must not finish: if it returned after cancelling, it would win the race and the
    // result would be read while still empty. Sleeping on leaves the check as the one that ends
    // the race, with its own error for the cancellation.
    auto forever = dovek_async::sleep_for(std::chrono::hours(24 * 365));
    co_await std::move(forever);
  };
  std::optional<std::expected<std::string, br::BrowserRuntimeError>> result;
  auto run = br::run_offline(paths, cancel, /*launch=*/true, std::move(env), blocking);
  auto race = dovek_async::first_of(dovek_async::into(std::move(run), result), watch(cancel));
  (void)co_await std::move(race);
  co_return std::move(*result);
}

// Removes a folder of ours with what is in it; a failure leaves it for the next setup to ignore.
void remove_tree(const fs::path& dir) {
  // The error_code overload keeps a failed removal from throwing. A path that is already gone
  // counts as nothing to remove, so callers may pass a folder that was renamed away.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// After a failed step past publishing: the verified previous runtime is made live again.
velmora_program::CliError restore_previous(velmora_program::CliError failure, const fs::path& runtime,
                                           const fs::path& backup, const fs::path& staging,
                                           const fs::path& relative_entry) {
  // Setup creates the runtime folder before it backs it up, so on a first installation the backup
  // holds an empty folder. The test is therefore for the package's entry and not for the folder.
  const fs::path previous = backup / "runtime";
  if (!br::package_entry_installed(previous / relative_entry)) {
    failure.causes.push_back("no previous browser runtime to restore; the new one stays at " + runtime.string());
    return failure;
  }
  // Publishing renamed the staging folder away, so its name is free to take the failed runtime and
  // clear the live path.
  if (auto moved = dovek_fs::file::rename(runtime, staging); !moved) {
    failure.causes.push_back("previous runtime retained at " + backup.string());
    return failure;
  }
  // If the previous runtime cannot move back, the first rename is reversed, so that the live path
  // holds the new runtime rather than nothing, and the message names the backup that still has the
  // old one.
  if (auto back = dovek_fs::file::rename(previous, runtime); !back) {
    (void)dovek_fs::file::rename(staging, runtime);
    failure.causes.push_back("previous runtime retained at " + backup.string());
    return failure;
  }
  failure.causes.push_back("the previous browser runtime was restored");
  return failure;
}

}  // namespace

std::expected<void, velmora_program::CliError> run_installer(const InstallerStep& step,
                                                             std::chrono::milliseconds limit) {
  auto spec = dovek_mcp::stdio_launch::process_spec(step.command);
  spec.in = dovek_process::Stream::Inherit;
  spec.out = dovek_process::Stream::Inherit;
  spec.err = dovek_process::Stream::Inherit;
  // A group of its own lets the installer be killed together with the processes it starts, and is
  // what the terminal can be handed to below.
  spec.own_process_group = true;
  spec.on_drop = dovek_process::OnDrop::KillGroup;
  auto spawned = dovek_process::spawn(spec);
  if (!spawned) return std::unexpected(caused("start " + step.label, spawned.error()));
  std::shared_ptr<dovek_process::Child> child = std::move(*spawned);
  // The installer may ask for input (sudo, for the system libraries).
  const bool hand_over = owns_terminal();
  // A step killed here, or by a signal of its own, leaves the terminal in the mode it set (sudo's
  // prompt without echo); the mode it was handed goes back then.
  const auto mode = hand_over ? dovek_process::terminal_mode() : std::nullopt;
  // From here a typed Ctrl-C goes to the installer's group and not to this program, so it can show
  // up below as a child ended by a signal rather than as an interruption.
  if (hand_over) {
    if (auto given = dovek_process::give_terminal_to(child->pid()); !given) {
      child->kill();
      return std::unexpected(caused("give the installer terminal input", given.error()));
    }
  }
  const StepEnd end = block<StepEnd>([&](dovek_async::Executor) { return await_step(child, limit); });
  if (end == StepEnd::Stopped) {
    child->kill();
    // Reaping the child first means that its status is known and that it no longer uses the
    // terminal when the terminal is taken back.
    child->wait();
  }
  // This comes before the mode is restored, because a process in a background group that changes
  // terminal settings is by default stopped by SIGTTOU.
  if (hand_over) (void)dovek_process::give_terminal_to(::getpgrp());
  const auto status = child->status();
  const dovek_process::ExitStatus exit{status.value_or(-1)};
  // No exit code means that the step did not end by itself; one that exited normally keeps the
  // mode it left.
  if (mode && !exit.code()) dovek_process::set_terminal_mode(*mode);
  // Tested before the status, so a step stopped here is reported as interrupted whatever its
  // status says.
  if (end == StepEnd::Stopped)
    return std::unexpected(velmora_program::CliError(
        step.label + " interrupted or timed out; rerun `velmora playwright setup` to finish"));
  if (status && exit.success()) return {};
  // An exit with 3 reads "failed (3)", and a death by SIGTERM reads "failed (signal 15)".
  const std::string code =
      exit.code() ? std::to_string(*exit.code()) : "signal " + std::to_string(exit.signal().value_or(0));
  return std::unexpected(velmora_program::CliError(
      step.label + " failed (" + code + "); rerun `velmora playwright setup` after fixing the reported error"));
}

std::expected<void, velmora_program::CliError> check(const dovek_config::paths::Paths& paths,
                                                     const dovek_env::Environment& env) {
  auto checked = block<std::expected<std::string, br::BrowserRuntimeError>>(
      [&](dovek_async::Executor blocking) { return launch_check(paths, env, blocking); });
  if (!checked) return std::unexpected(velmora_program::CliError(checked.error().message()));
  velmora_program::standard_output::put(stdout, "Playwright launch verified: " + *checked + "\n");
  return {};
}

std::expected<void, velmora_program::CliError> setup(const dovek_config::paths::Paths& paths, bool with_deps,
                                                     const dovek_env::Environment& env) {
  auto current = dovek_fs::path::current_dir();
  if (!current)
    return std::unexpected(velmora_program::CliError("read the current directory", {current.error().message()}));
  const fs::path cwd = std::move(*current);
  auto node = block<std::expected<std::string, br::BrowserRuntimeError>>(
      [&](dovek_async::Executor blocking) { return br::node_version(cwd, env, blocking); });
  if (!node) return std::unexpected(velmora_program::CliError(node.error().message()));
  // The resolved command is not kept: this is an early test, made before any folder is created, so
  // that a missing npm changes nothing on disk.
  if (!dovek_mcp::stdio_launch::resolve_command("npm", {}, cwd, env))
    return std::unexpected(
        velmora_program::CliError(std::string("npm is missing from the MCP child PATH. ") + kNpmHint));

  const fs::path base = paths.root() / "playwright";
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(velmora_program::CliError("create browser state directory", {ec.message()}));
  // There are three outcomes: an error, an empty result when another setup holds the lock, and the
  // lock itself. The variable lives until setup returns, so the lock also covers the launch check
  // and the rollback.
  auto lock = dovek_fs::lock::try_lock_exclusive(base / "setup.lock");
  if (!lock) return std::unexpected(caused("lock browser setup", lock.error()));
  if (!*lock)
    return std::unexpected(velmora_program::CliError("another browser setup is running; retry after it finishes"));
  const fs::path runtime = paths.playwright_runtime_dir();
  // Creating the folder even on a first installation gives the backup rename below something to
  // move.
  fs::create_directories(runtime, ec);
  if (ec) return std::unexpected(velmora_program::CliError("create browser runtime directory", {ec.message()}));
  const std::string package = "@playwright/mcp@" + std::string(br::kPinnedVersion);
  velmora_program::standard_output::put(stdout, "Installing " + package + " into " + runtime.string() + "\n");
  // The installer writes straight to the inherited output, so a line still buffered here could
  // appear after npm's own.
  velmora_program::standard_output::flush(stdout);

  // Staging lies under the same base as the lock and the backup, so that publishing is a rename
  // and not a copy. The live runtime stays untouched until then, and a failure up to that point
  // only has to remove this folder.
  auto staged = dovek_fs::file::make_temp_dir(base / "setup-");
  if (!staged) return std::unexpected(caused("create browser setup directory", staged.error()));
  const fs::path staging = *staged;
  auto npm = br::setup_command(
      paths, "npm",
      {"install", "--ignore-scripts", "--no-audit", "--no-fund", "--save-exact", "--prefix", staging.string(), package},
      env);
  if (!npm) {
    remove_tree(staging);
    return std::unexpected(caused("prepare provider installation", npm.error()));
  }
  if (auto installed = run_installer({*npm, "provider installation"}); !installed) {
    remove_tree(staging);
    return std::unexpected(installed.error());
  }
  // The entry's path relative to the runtime, such as node_modules/@playwright/mcp/cli.js, lets
  // the same test be made in the staging, live and backup folders.
  const fs::path relative_entry = fs::relative(paths.playwright_mcp_entry(), runtime);
  if (!br::package_entry_installed(staging / relative_entry)) {
    remove_tree(staging);
    return std::unexpected(velmora_program::CliError(
        "provider installation did not produce the pinned package; rerun `velmora playwright setup`"));
  }

  // Publish: the current runtime moves into a backup folder until the new one is verified.
  auto backed = dovek_fs::file::make_temp_dir(base / "previous-");
  if (!backed) {
    remove_tree(staging);
    return std::unexpected(caused("create browser backup directory", backed.error()));
  }
  const fs::path backup = *backed;
  // The old runtime goes to a new name inside the backup folder, which leaves the live path free
  // for the next rename.
  if (auto moved = dovek_fs::file::rename(runtime, backup / "runtime"); !moved) {
    remove_tree(staging);
    remove_tree(backup);
    return std::unexpected(caused("back up browser runtime", moved.error()));
  }
  if (auto published = dovek_fs::file::rename(staging, runtime); !published) {
    // If the old runtime cannot be put back either, the backup is kept, since it holds the
    // previous runtime, and the error gives its place.
    if (auto restored = dovek_fs::file::rename(backup / "runtime", runtime); !restored)
      return std::unexpected(velmora_program::CliError(
          "could not publish browser runtime: " + published.error().message() +
          "; restore failed: " + restored.error().message() + "; previous runtime retained at " + backup.string()));
    remove_tree(staging);
    remove_tree(backup);
    return std::unexpected(caused("publish browser runtime", published.error()));
  }

  // The browser is installed by the entry script at its live path, which is why this step has to
  // follow publishing.
  std::vector<std::string> args = {paths.playwright_mcp_entry().string(), "install-browser", "chromium"};
  if (with_deps) args.push_back("--with-deps");
  // These steps are grouped so that a failure in any of them takes the same rollback below.
  auto after_publish = [&]() -> std::expected<void, velmora_program::CliError> {
    auto browser = br::setup_command(paths, "node", args, env);
    if (!browser) return std::unexpected(caused("prepare browser installation", browser.error()));
    if (auto installed = run_installer({*browser, "browser installation"}); !installed)
      return std::unexpected(installed.error());
    return check(paths, env);
  };
  if (auto done = after_publish(); !done) {
    velmora_program::CliError failure =
        restore_previous(std::move(done.error()), runtime, backup, staging, relative_entry);
    remove_tree(staging);
    // The backup goes if its runtime was moved back or never held the package. If a rename failed
    // during the rollback, the package is still in there and the folder stays, as the error
    // message says.
    if (!dovek_fs::file::symlink_status(backup / "runtime") ||
        !br::package_entry_installed(backup / "runtime" / relative_entry))
      remove_tree(backup);
    return std::unexpected(std::move(failure));
  }
  // The old runtime is given up only now, after the new one has passed the launch check.
  remove_tree(backup);
  remove_tree(staging);
  return {};
}

std::expected<void, velmora_program::CliError> run(const velmora_program::PlaywrightCommand& command,
                                                   const dovek_config::paths::Paths& paths,
                                                   const dovek_env::Environment& env) {
  // Any alternative other than Setup runs the check.
  if (auto* s = std::get_if<velmora_program::PlaywrightCommand::Setup>(&command.value))
    return setup(paths, s->with_deps, env);
  return check(paths, env);
}

}  // namespace velmora::cmd::playwright
