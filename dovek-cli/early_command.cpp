/*
 * Tries the parsed subcommand against each kind that can run early and hands the first match to
 * its own run function. The outcomes are folded into one EarlyResult: a status of 0 or 1, an error
 * for the caller, or the command itself when nothing matched. A caller therefore has to deal with
 * all three alternatives.
 */
#include "dovek-cli/early_command.h"

#include "config/paths.h"
#include "dovek-auth/storage.h"
#include "dovek-cli/cmd/browser/command.h"
#include "dovek-cli/cmd/daemon_update.h"
#include "dovek-cli/cmd/playwright.h"
#include "dovek-cli/cmd/update.h"
#include "dovek-cli/doctor/doctor.h"
#include "dovek-cli/toolchain_command.h"
#include "dovek-cli/trust_command.h"
#include "env/environment.h"
#include "velmora-program/standard_output.h"

namespace velmora::cli {

namespace {

// Every nonzero status becomes 1, so a run that returns 3 ends as Handled{1}. An error passes
// through as the CliError alternative.
EarlyResult with_status(std::expected<int, velmora_program::CliError> r) {
  if (!r) return std::move(r.error());
  return Handled{*r == 0 ? 0 : 1};
}

EarlyResult with_success(std::expected<void, velmora_program::CliError> r) {
  if (!r) return std::move(r.error());
  return Handled{0};
}

}  // namespace

EarlyResult run_early_command(velmora_program::Commands command, const dovek_config::paths::Paths& paths,
                              bool no_memory, const dovek_env::Environment& env) {
  // A reference into `command`: the pointers taken from it below hold only while `command` has not
  // been moved from.
  auto& v = command.value;
  if (auto* u = std::get_if<velmora_program::UpdateArgs>(&v)) return with_status(cmd::update::run(*u, paths, env));
  if (std::holds_alternative<velmora_program::Commands::DaemonUpdateWorker>(v))
    return with_status(cmd::daemon_update::run_worker(paths, env));
  // The result of the store's set-up is dropped, so a failure there does not keep the report from
  // being made.
  if (auto* d = std::get_if<velmora_program::DoctorArgs>(&v)) {
    // The credential check sees the token store set up as every other run has it.
    (void)dovek_auth::storage::init_file(paths.auth_file());
    auto printed = cmd::doctor::run({.playwright = d->playwright,
                                     .summary = d->summary,
                                     .json = d->json,
                                     .no_color = d->no_color,
                                     .ascii = d->ascii},
                                    paths, no_memory, env);
    // The whole report in one write, as one piece for whoever reads it.
    velmora_program::standard_output::put_whole(stdout, printed.text);
    // A failed check is a status rather than a CliError, since the report has already been handed
    // to standard output.
    return Handled{printed.failed ? 1 : 0};
  }
  if (auto* p = std::get_if<velmora_program::Commands::Playwright>(&v))
    return with_success(cmd::playwright::run(p->command, paths, env));
  if (auto* t = std::get_if<velmora_program::Commands::Toolchain>(&v))
    return with_status(cmd::toolchain::run(paths.root(), t->command));
  if (auto* b = std::get_if<velmora_program::Commands::Browser>(&v)) {
    // An account-specific settings scope: checked before anything else is read.
    if (!b->state_dir) return with_success(cmd::browser::run(b->command, paths, env));
    // The command gets these paths in place of the caller's `paths`. A root that is refused ends
    // here as a CliError, before the command starts.
    auto rooted = dovek_config::paths::Paths::from_root(*b->state_dir);
    if (!rooted) return velmora_program::CliError(rooted.error().to_string());
    return with_success(cmd::browser::run(b->command, *rooted, env));
  }
  if (auto* t = std::get_if<velmora_program::Commands::Trust>(&v))
    return with_success(cmd::trust::run(paths, t->command, env));
  // Moved only once no branch has matched, so the caller gets the command back whole.
  return NotEarly{std::move(command)};
}

}  // namespace velmora::cli
