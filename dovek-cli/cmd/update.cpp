#include "dovek-cli/cmd/update.h"

#include "config/paths.h"
#include "dovek-cli/base/daemon_lock.h"
#include "dovek-cli/base/exec_lines.h"
#include "dovek-cli/base/standard_output.h"
#include "dovek-cli/base/update_run.h"
#include "dovek-cli/cmd/remote_update.h"
#include "env/environment.h"
#include "process/child.h"

namespace velmora::updater {

void print_step(std::string_view text) {
  // One locked write, so that a step line is never interleaved with other output; a progress
  // line never fails the update.
  standard_output::put_unchecked(stdout, "==> " + std::string(text) + "\n");
}

void progress_message(const dovek_updater::UpdateProgress& event) { print_step(progress_text(event)); }

}  // namespace velmora::updater

namespace velmora::cmd::update {

namespace {

using updater::OutcomeKind;

}  // namespace

std::expected<void, CliError> update_daemon(const std::filesystem::path& program,
                                            const dovek_config::paths::Paths& paths, bool quiet,
                                            const dovek_env::Environment& env) {
  auto daemon = app_server::daemon::DaemonPaths::create(paths.root());
  auto pid = app_server::daemon::read_lock_pid(daemon.lock);
  if (!pid) return std::unexpected(pid.error());
  if (!*pid) return {};
  if (!quiet) updater::print_step("Updating the Dovek daemon...");
  dovek_process::Spec spec;
  spec.program = program;
  spec.args = {"app-server", "update"};
  spec.env = env;
  spec.in = dovek_process::Stream::Null;
  spec.out = quiet ? dovek_process::Stream::Null : dovek_process::Stream::Inherit;
  spec.err = quiet ? dovek_process::Stream::Null : dovek_process::Stream::Inherit;
  auto child = dovek_process::spawn(spec);
  if (!child) return std::unexpected(CliError("Could not start the Dovek daemon update", {child.error().message()}));
  (*child)->wait();
  auto status = (*child)->status();
  if (!status || !dovek_process::ExitStatus{*status}.success())
    return std::unexpected(CliError(
        "The Velmora binary is installed, but the Dovek daemon was not updated. Run velmora app-server update to "
        "retry."));
  return {};
}

int report(const updater::UpdateOutcome& o, std::FILE* out, std::FILE* err) {
  switch (o.kind) {
    case OutcomeKind::NotAttempted:
    case OutcomeKind::UpToDate:
      standard_output::put(out, o.message + "\n");
      return 0;
    case OutcomeKind::Installed:
      standard_output::put(out, "Velmora update installed: " + o.current_version + " -> " +
                                    o.latest_version.value_or("?") +
                                    ".\nRestart existing Velmora sessions to use the new version.\n");
      return 0;
    case OutcomeKind::Busy:
      standard_output::put(out, "Velmora update skipped: " + o.message + "\n");
      return 0;
    case OutcomeKind::NoPermission:
    case OutcomeKind::Unsupported:
    case OutcomeKind::Failed: {
      std::string text = "Velmora update failed: " + o.message + "\nManual install: " + updater::kManualInstall + "\n";
      if (o.kind == OutcomeKind::NoPermission) text += std::string(updater::kPathNote) + "\n";
      standard_output::put(err, text);
      return 1;
    }
  }
  return 1;
}

std::expected<int, CliError> run(const UpdateArgs& args, const dovek_config::paths::Paths& paths,
                                 const dovek_env::Environment& env, const updater::Install& install) {
  if (args.host) return remote_update(args, paths);
  auto exe = updater::current_executable();
  if (!exe) return std::unexpected(exe.error());
  auto outcome = updater::run_update(paths, updater::progress_message, install);
  if (outcome.kind == OutcomeKind::UpToDate || outcome.kind == OutcomeKind::Installed) {
    if (auto ok = update_daemon(*exe, paths, /*quiet=*/false, env); !ok) return std::unexpected(ok.error());
  }
  return report(outcome, stdout, stderr);
}

}  // namespace velmora::cmd::update
