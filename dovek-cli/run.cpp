/*
 * Carries one invocation from parsed options to an exit status. Some commands are answered at
 * once; the rest go through path discovery, early commands, configuration, workspace trust,
 * logging, telemetry and authentication storage before dispatch. Each phase uses what earlier ones
 * produced, above all the paths and the configuration, so the order matters. An unset command
 * means the interactive chat, and several phases choose their behaviour by that.
 */
#include "dovek-cli/run.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/memory/server_memory.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/program/host.h"
#include "dovek-cli/app_server_parent.h"
#include "dovek-cli/config_command.h"
#include "dovek-cli/dispatch.h"
#include "dovek-cli/early_command.h"
#include "dovek-cli/entry.h"
#include "dovek-cli/logging.h"
#include "dovek-runtime/plugins/plugins.h"
#include "dovek-telemetry/provider.h"
#include "dovek-tui/highlight.h"
#include "env/environment.h"
#include "log/log.h"
#include "velmora-program/appearance.h"
#include "velmora-program/native_boundary.h"
#include "velmora-program/run_trust.h"
#include "velmora-program/startup_timing.h"

namespace velmora::cli {

namespace {

using dovek_config::Config;
using dovek_config::paths::Paths;

// Wraps the no_branch text as an error, so a command that nothing answers ends the run with a
// message naming it.
[[nodiscard]] std::expected<int, velmora_program::CliError> absent(const velmora_program::Cli& cli) {
  return std::unexpected(velmora_program::CliError(no_branch(cli)));
}

// Telemetry never stops start-up: a failure is logged and the run goes on without it.
std::optional<dovek_telemetry::provider::TelemetryHandle> start_telemetry(const dovek_config::TelemetryConfig& t) {
  auto handle = dovek_telemetry::provider::init(t);
  if (!handle) {
    dovek_log::warn("velmora::telemetry", "telemetry disabled", {{"error", handle.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*handle);
}

// Takes the handle by value because shutdown consumes it. An empty handle, left by a failed start,
// needs no work, and a failed shutdown is only logged, so it cannot change the exit status.
void shutdown_telemetry(std::optional<dovek_telemetry::provider::TelemetryHandle> handle) {
  if (!handle) return;
  if (auto ok = std::move(*handle).shutdown(); !ok)
    dovek_log::warn("velmora::telemetry", "telemetry shutdown incomplete", {{"error", ok.error().to_string()}});
}

}  // namespace

std::string no_branch(const velmora_program::Cli& cli) {
  const std::string label = command_label(cli);
  // The space is added only with a label, so an empty one gives `velmora` with no trailing blank.
  return "internal error: no branch runs `velmora" + (label.empty() ? "" : " " + label) + "`";
}

std::expected<int, velmora_program::CliError> run(velmora_program::Cli cli,
                                                  velmora_program::startup_timing::StartupTiming& timing,
                                                  const dovek_env::Environment& env,
                                                  std::shared_ptr<dovek_async::Runtime> work) {
  // Answered before anything is read from disk.
  if (cli.command) {
    const auto& v = cli.command->value;
    if (const auto* boundary = std::get_if<velmora_program::NativeBoundaryCommand>(&v)) {
      auto answered = velmora_program::run_native_boundary(*boundary, STDIN_FILENO, STDOUT_FILENO);
      // The result has two layers: an empty outer value means the command was not answered at all,
      // while the inner one carries the error of a command that was tried.
      if (!answered) return absent(cli);
      if (!*answered) return std::unexpected(std::move(answered->error()));
      return 0;
    }
    // Only a config command with an explicit state directory is answered here, against that
    // directory. Without one it goes on to the normal path discovery below.
    if (auto* c = std::get_if<velmora_program::Commands::Config>(&v); c && c->state_dir) {
      auto paths = Paths::from_root(*c->state_dir);
      if (!paths) return std::unexpected(velmora_program::CliError(paths.error().to_string()));
      if (auto ok = cmd::config::show(*paths, c->command); !ok) return std::unexpected(ok.error());
      return 0;
    }
    if (auto* a = std::get_if<velmora_program::AppServerArgs>(&v); a && a->parent_auth_epoch) {
      if (auto ok = cmd::app_server::parent::run(*a, cli.trust_workspace, !cli.no_memory, env); !ok)
        return std::unexpected(ok.error());
      return 0;
    }
  }

  auto paths = Paths::discover(env);
  if (!paths) return std::unexpected(velmora_program::CliError(paths.error().to_string()));
  // A plugin that another process of this state root installs counts here too.
  dovek_runtime::plugins::share_integration_changes(paths->root());
  timing.phase("paths_discover");

  if (cli.command) {
    if (auto* r = std::get_if<velmora_program::Commands::Resume>(&cli.command->value)) {
      // The prefix is copied into the option before the reset, because r points into the command
      // being cleared. From here on the run counts as interactive chat: the early commands are
      // skipped, and trust and logging take their chat forms.
      cli.resume = velmora_program::ResumeOption{r->prefix};
      cli.command.reset();
    }
  }
  if (cli.command) {
    // The command is moved into the call, so cli.command holds a moved-from value until NotEarly
    // hands it back below. Nothing may read it in between.
    auto early = run_early_command(std::move(*cli.command), *paths, cli.no_memory, env);
    if (auto* h = std::get_if<Handled>(&early)) return h->status;
    if (auto* e = std::get_if<velmora_program::CliError>(&early)) return std::unexpected(std::move(*e));
    cli.command = std::move(std::get<NotEarly>(early).command);
  }

  auto config = Config::load(*paths);
  if (!config) return std::unexpected(velmora_program::CliError(config.error().to_string()));
  // The option replaces the organization in the loaded configuration in memory, so later phases
  // see it. The integrations section may be missing and is created first.
  if (cli.plugin_organization) {
    if (!config->integrations) config->integrations.emplace();
    config->integrations->organization = cli.plugin_organization;
  }
  // Logging has not started yet, so these warnings go straight to standard error, which also keeps
  // them out of a command's output.
  for (const auto& w : config->warnings) std::fprintf(stderr, "warning: config.toml: %s\n", w.c_str());
  timing.phase("config_load");
  velmora_program::appearance::term_bg_override(*config, env);
  timing.phase("theme_resolve");

  // The interactive chat may ask the person at the terminal.
  std::optional<std::string> trust_target;
  {
    // These inputs hold raw pointers to locals and to the command inside cli, so they must not
    // outlive this block. They are used only when there is a command; the chat makes its decision
    // through its own host function.
    velmora_program::run_trust::TrustInputs trust_in{.paths = &*paths,
                                                     .config = &*config,
                                                     .command = cli.command ? &*cli.command : nullptr,
                                                     .trust_flag = cli.trust_workspace,
                                                     .env = &env,
                                                     .stdout_is_terminal = false,
                                                     .ask = nullptr};
    auto decision = cli.command ? velmora_program::run_trust::resolve_workspace_trust(trust_in)
                                : dovek_chat::program::host::workspace_trust(*paths, *config, cli.trust_workspace, env);
    if (!decision) return std::unexpected(decision.error());
    // Only a Trusted decision yields a target. Any other decision leaves trust_target empty and
    // the run continues, so dispatch must accept an absent target.
    if (auto* t = std::get_if<velmora_program::run_trust::Trusted>(&*decision)) trust_target = std::move(t->target);
  }

  // The guard needs a named local that lives until run returns, since logging ends with it. Being
  // declared before telemetry, it still stands while shutdown_telemetry logs a failure.
  auto guard = logging::init(paths->root(), cli.verbose, !cli.command.has_value(), env);
  if (!guard) return std::unexpected(velmora_program::CliError(paths->unusable_root(guard.error())));
  auto telemetry = start_telemetry(config->telemetry);
  timing.phase("tracing_init");
  // Phases recorded so far were held back, as there was no log to receive them; this writes them
  // out. It therefore has to follow logging::init.
  timing.mark_ready();

  // A returned string describes a problem that does not stop the run: it is logged and shown, and
  // start-up continues.
  if (auto problem = dovek_tui::highlight::initialize_syntax_theme(config->syntax_theme, paths->themes_dir())) {
    dovek_log::warn("velmora::cli", *problem);
    std::fprintf(stderr, "warning: %s\n", problem->c_str());
  }

  const auto policy = dovek_app_server::memory::policy_for(!cli.no_memory, config->memory);
  const MemorySwitches memory{.allowed = policy.allowed != 0, .use = policy.use != 0, .generate = policy.generate != 0};

  dovek_auth::storage::init_file(paths->auth_file());
  timing.phase("auth_init");

  auto outcome = dispatch(cli, DispatchInputs{.config = &*config,
                                              .paths = &*paths,
                                              .env = &env,
                                              .trust_target = std::move(trust_target),
                                              .memory = memory,
                                              .work = std::move(work),
                                              .started_at = timing.started_at()});
  // Both outcomes become one result instead of returning early, and no return stands between
  // start_telemetry and this point. Telemetry is thus shut down after a failed command as well as
  // a successful one.
  std::expected<int, velmora_program::CliError> result =
      outcome ? std::expected<int, velmora_program::CliError>(outcome->status)
              : std::unexpected(std::move(outcome.error()));
  shutdown_telemetry(std::move(telemetry));
  return result;  // the log guard flushes as it goes
}

}  // namespace velmora::cli
