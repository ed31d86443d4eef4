/*
 * Brings the installed program and then the daemon up to date, or hands the whole request to the
 * remote path when a host is given. `run` resolves its own executable, lets the installer work
 * while `progress_message` prints the steps, calls `update_daemon` for outcomes that leave a
 * current binary, and ends in `report`, which turns the outcome into text and an exit status.
 * Because the daemon step precedes the report, its error replaces the report instead of following
 * it. Nothing is remembered between calls; the daemon's lock tells whether there is a daemon to
 * update.
 */
#include "dovek-cli/cmd/update.h"

#include "config/paths.h"
#include "daemon-link/lock.h"
#include "dovek-cli/cmd/remote_update.h"
#include "env/environment.h"
#include "process/child.h"
#include "text/terminal.h"
#include "velmora-program/exec_lines.h"
#include "velmora-program/standard_output.h"
#include "velmora-program/update_run.h"

namespace velmora::cmd::update {

void print_step(std::string_view text) {
  // One locked write, so that a step line is never interleaved with other output; a progress
  // line never fails the update.
  velmora_program::standard_output::put_unchecked(stdout, "==> " + std::string(text) + "\n");
}

void progress_message(const dovek_updater::UpdateProgress& event) {
  print_step(velmora_program::update_run::progress_text(event));
}

namespace {

using velmora_program::update_run::OutcomeKind;

}  // namespace

// The lock read has three results: an error is passed on, no pid means success with nothing
// started, and a pid leads to the spawn. The pid is tested for presence and otherwise unused.
std::expected<void, velmora_program::CliError> update_daemon(const std::filesystem::path& program,
                                                             const dovek_config::paths::Paths& paths, bool quiet,
                                                             const dovek_env::Environment& env) {
  auto daemon = dovek_daemon_link::DaemonPaths::create(paths.root());
  auto pid = dovek_daemon_link::read_lock_pid(daemon.lock);
  if (!pid) return std::unexpected(pid.error());
  if (!*pid) return {};
  if (!quiet) print_step("Updating the Dovek daemon...");
  dovek_process::Spec spec;
  spec.program = program;
  spec.args = {"app-server", "update"};
  spec.env = env;
  spec.in = dovek_process::Stream::Null;
  spec.out = quiet ? dovek_process::Stream::Null : dovek_process::Stream::Inherit;
  spec.err = quiet ? dovek_process::Stream::Null : dovek_process::Stream::Inherit;
  auto child = dovek_process::spawn(spec);
  if (!child)
    return std::unexpected(
        velmora_program::CliError("Could not start the Dovek daemon update", {child.error().message()}));
  (*child)->wait();
  auto status = (*child)->status();
  // A child without a status counts as failed, just like one with a non-zero exit. The new binary
  // stays in place, hence the advice to retry the daemon part alone.
  if (!status || !dovek_process::ExitStatus{*status}.success())
    return std::unexpected(velmora_program::CliError(
        "The Velmora binary is installed, but the Dovek daemon was not updated. Run velmora app-server update to "
        "retry."));
  return {};
}

int report(const velmora_program::update_run::UpdateOutcome& o, std::FILE* out, std::FILE* err) {
  // The message may quote the release feed (a version, an archive name): shown, it drives no
  // terminal.
  const std::string message = dovek_text::strip_terminal_controls(o.message);
  switch (o.kind) {
    case OutcomeKind::NotAttempted:
    case OutcomeKind::UpToDate:
      velmora_program::standard_output::put(out, message + "\n");
      return 0;
    case OutcomeKind::Installed:
      // This branch leaves out `message` and builds its text from the versions; without a latest
      // version the line reads "0.1.116 -> ?".
      velmora_program::standard_output::put(out, "Velmora update installed: " + o.current_version + " -> " +
                                                     o.latest_version.value_or("?") +
                                                     ".\nRestart existing Velmora sessions to use the new version.\n");
      return 0;
    case OutcomeKind::Busy:
      velmora_program::standard_output::put(out, "Velmora update skipped: " + message + "\n");
      return 0;
    case OutcomeKind::NoPermission:
    case OutcomeKind::Unsupported:
    case OutcomeKind::Failed: {
      std::string text = "Velmora update failed: " + message +
                         "\nManual install: " + velmora_program::update_run::kManualInstall + "\n";
      if (o.kind == OutcomeKind::NoPermission) text += std::string(velmora_program::update_run::kPathNote) + "\n";
      velmora_program::standard_output::put(err, text);
      return 1;
    }
  }
  // Reached only by a kind that matches none of the cases, which then counts as a failure.
  return 1;
}

std::expected<int, velmora_program::CliError> run(const velmora_program::UpdateArgs& args,
                                                  const dovek_config::paths::Paths& paths,
                                                  const dovek_env::Environment& env,
                                                  const velmora_program::update_run::Install& install) {
  if (args.host) return remote_update(args, paths);
  // Resolved before the install, so that a failure here ends the command with nothing changed.
  auto exe = velmora_program::exec_lines::current_executable();
  if (!exe) return std::unexpected(exe.error());
  auto outcome = velmora_program::update_run::run_update(paths, progress_message, install);
  // `UpToDate` is included, so a running daemon is handled even when this run installed nothing.
  if (outcome.kind == OutcomeKind::UpToDate || outcome.kind == OutcomeKind::Installed) {
    if (auto ok = update_daemon(*exe, paths, /*quiet=*/false, env); !ok) return std::unexpected(ok.error());
  }
  return report(outcome, stdout, stderr);
}

}  // namespace velmora::cmd::update
