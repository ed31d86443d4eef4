#include "dovek-cli/run.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/memory/server_memory.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/app/appearance.h"
#include "dovek-chat/program/host.h"
#include "dovek-chat/program/interactive.h"
#include "dovek-cli/app_server_parent.h"
#include "dovek-cli/base/mcp_oauth.h"
#include "dovek-cli/base/native_boundary.h"
#include "dovek-cli/base/run_trust.h"
#include "dovek-cli/base/standard_output.h"
#include "dovek-cli/base/startup_timing.h"
#include "dovek-cli/cmd/app_server/commands.h"
#include "dovek-cli/cmd/app_server/serve.h"
#include "dovek-cli/cmd/exec.h"
#include "dovek-cli/cmd/remote_control/command.h"
#include "dovek-cli/config_command.h"
#include "dovek-cli/entry.h"
#include "dovek-cli/logging.h"
#include "dovek-cli/login_command.h"
#include "dovek-cli/toolchain_command.h"
#include "dovek-cli/trust_command.h"
#include "dovek-telemetry/provider.h"
#include "env/environment.h"
#include "log/log.h"

namespace velmora::cli {

namespace {

using dovek_config::Config;
using dovek_config::paths::Paths;

struct MemorySwitches {
  bool allowed;
  bool use;
  bool generate;
};

[[nodiscard]] std::expected<int, CliError> absent(const Cli& cli) {
  return std::unexpected(CliError(not_available(cli)));
}

// The commands that run without the configuration.
bool is_early(const Commands& c) {
  return std::holds_alternative<UpdateArgs>(c.value) || std::holds_alternative<Commands::DaemonUpdateWorker>(c.value) ||
         std::holds_alternative<DoctorArgs>(c.value) || std::holds_alternative<Commands::Toolchain>(c.value) ||
         std::holds_alternative<Commands::Browser>(c.value) || std::holds_alternative<Commands::Playwright>(c.value) ||
         std::holds_alternative<Commands::Trust>(c.value);
}

struct RunState {
  const Config* config;
  const dovek_env::Environment* env;
  std::optional<std::string> trust_target;
  MemorySwitches memory;
  std::shared_ptr<dovek_async::Runtime> work;
};

[[nodiscard]] std::expected<int, CliError> dispatch(const Cli& cli, const Paths& paths, RunState& state) {
  if (cli.command) {
    if (auto* c = std::get_if<Commands::Config>(&cli.command->value)) {
      if (auto ok = cmd::config::show(paths, c->command); !ok) return std::unexpected(ok.error());
      return 0;
    }
    if (auto* e = std::get_if<ExecArgs>(&cli.command->value)) {
      auto trust_target = cmd::run_trust::require_trust_target(state.trust_target);
      if (!trust_target) return std::unexpected(trust_target.error());
      cmd::exec::ExecInputs in;
      in.args = *e;
      in.paths = &paths;
      in.config = state.config;
      in.trust_target = std::move(*trust_target);
      in.plan = cli.plan;
      in.unattended = cli.dangerously_skip_approvals;
      in.memory_policy = {state.memory.allowed, state.memory.use, state.memory.generate};
      in.agent = cli.agent;
      in.organization = cli.plugin_organization;
      in.env = state.env;
      in.runtime = std::move(state.work);
      return cmd::exec::run(std::move(in));
    }
    if (auto* m = std::get_if<Commands::Mcp>(&cli.command->value)) {
      if (auto* out = std::get_if<McpCommand::Logout>(&m->command.value)) {
        if (auto ok = cmd::mcp::logout(paths, out->server); !ok) return std::unexpected(ok.error());
        standard_output::put(stderr, "Logged out of MCP server '" + out->server + "'.\n");
        return 0;
      }
    }
    if (auto* rc = std::get_if<Commands::RemoteControl>(&cli.command->value))
      return cmd::remote_control::run(rc->command, paths, *state.env);
    if (auto* a = std::get_if<AppServerArgs>(&cli.command->value); a && !a->command) {
      const dovek_app_server::memory::Policy memory{
          .use = state.memory.use, .generate = state.memory.generate, .allowed = state.memory.allowed};
      if (auto ok = cmd::app_server::serve(*a, paths, *state.config, *state.env, memory); !ok)
        return std::unexpected(ok.error());
      return 0;
    }
    if (auto* a = std::get_if<AppServerArgs>(&cli.command->value); a && a->command) {
      if (auto ok = cmd::app_server::run_command(*a->command, paths, *state.env); !ok)
        return std::unexpected(ok.error());
      return 0;
    }
  }
  if (!cli.command) {
    cmd::chat::ChatOptions chat;
    chat.paths = &paths;
    chat.config = std::make_shared<const Config>(*state.config);
    chat.env = state.env;
    chat.resume = cli.resume;
    chat.plan = cli.plan;
    chat.yolo = cli.dangerously_skip_approvals;
    chat.computer_eval = cli.computer_eval;
    chat.no_daemon = cli.no_daemon;
    chat.no_memory = !state.memory.allowed;
    chat.memory = {.allowed = state.memory.allowed, .use = state.memory.use, .generate = state.memory.generate};
    chat.plugin_organization = cli.plugin_organization;
    chat.runtime = std::move(state.work);
    return cmd::chat::run_interactive(std::move(chat));
  }
  return absent(cli);
}

// The account commands; none for every other command.
[[nodiscard]] std::optional<std::expected<int, CliError>> account_command(const Cli& cli, const Config& config,
                                                                          const dovek_env::Environment& env) {
  if (!cli.command) return std::nullopt;
  const auto& v = cli.command->value;
  auto status = [](std::expected<void, CliError> r) -> std::expected<int, CliError> {
    if (!r) return std::unexpected(r.error());
    return 0;
  };
  if (std::holds_alternative<Commands::Logout>(v)) return status(cmd::login::logout());
  if (std::holds_alternative<Commands::Whoami>(v)) {
    auto text = cmd::login::whoami();
    if (!text) return std::unexpected(text.error());
    standard_output::put(stdout, *text);
    return 0;
  }
  if (auto* args = std::get_if<LoginArgs>(&v)) {
    cmd::login::LoginContext context{dovek_auth::oauth::OAuthConfig::for_main_account(config.development.auth_issuer,
                                                                                      config.development.auth_audience),
                                     dovek_auth::storage::active(), dovek_auth::oauth::system_browser_opener(env),
                                     cmd::login::is_remote_session(env)};
    // The sign-in waits on the network and the loopback callback: it runs on a runtime of its
    // own while this start-up thread waits for its answer.
    dovek_async::Runtime runtime(1, 2);
    auto task =
        dovek_async::spawn(runtime.executor(), cmd::login::run(*args, std::move(context), runtime.blocking_executor()));
    return status(task.wait());
  }
  return std::nullopt;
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

void shutdown_telemetry(std::optional<dovek_telemetry::provider::TelemetryHandle> handle) {
  if (!handle) return;
  if (auto ok = std::move(*handle).shutdown(); !ok)
    dovek_log::warn("velmora::telemetry", "telemetry shutdown incomplete", {{"error", ok.error().to_string()}});
}

}  // namespace

std::string not_available(const Cli& cli) {
  std::string label = command_label(cli);
  if (label.empty()) return "the interactive chat is not available yet";
  return "`velmora " + label + "` is not available yet";
}

std::expected<int, CliError> run(Cli cli, cmd::startup_timing::StartupTiming& timing, const dovek_env::Environment& env,
                                 std::shared_ptr<dovek_async::Runtime> work) {
  // Answered before anything is read from disk.
  if (cli.command) {
    const auto& v = cli.command->value;
    if (const auto* boundary = std::get_if<NativeBoundaryCommand>(&v)) {
      auto answered = run_native_boundary(*boundary, STDIN_FILENO, STDOUT_FILENO);
      if (!answered) return absent(cli);
      if (!*answered) return std::unexpected(std::move(answered->error()));
      return 0;
    }
    if (auto* c = std::get_if<Commands::Config>(&v); c && c->state_dir) {
      auto paths = Paths::from_root(*c->state_dir);
      if (!paths) return std::unexpected(CliError(paths.error().to_string()));
      if (auto ok = cmd::config::show(*paths, c->command); !ok) return std::unexpected(ok.error());
      return 0;
    }
    if (auto* a = std::get_if<AppServerArgs>(&v); a && a->parent_auth_epoch) {
      if (auto ok = cmd::app_server::parent::run(*a, cli.trust_workspace, !cli.no_memory, env); !ok)
        return std::unexpected(ok.error());
      return 0;
    }
  }

  auto paths = Paths::discover(env);
  if (!paths) return std::unexpected(CliError(paths.error().to_string()));
  timing.phase("paths_discover");

  if (cli.command) {
    if (auto* r = std::get_if<Commands::Resume>(&cli.command->value)) {
      cli.resume = ResumeOption{r->prefix};
      cli.command.reset();
    }
  }
  if (cli.command) {
    if (auto* t = std::get_if<Commands::Toolchain>(&cli.command->value))
      return cmd::toolchain::run(paths->root(), t->command);
    if (auto* t = std::get_if<Commands::Trust>(&cli.command->value)) {
      if (auto ok = cmd::trust::run(*paths, t->command, env); !ok) return std::unexpected(ok.error());
      return 0;
    }
  }
  if (cli.command && is_early(*cli.command)) return absent(cli);

  auto config = Config::load(*paths);
  if (!config) return std::unexpected(CliError(config.error().to_string()));
  if (cli.plugin_organization) {
    if (!config->integrations) config->integrations.emplace();
    config->integrations->organization = cli.plugin_organization;
  }
  for (const auto& w : config->warnings) std::fprintf(stderr, "warning: config.toml: %s\n", w.c_str());
  timing.phase("config_load");
  cmd::appearance::term_bg_override(*config, env);
  timing.phase("theme_resolve");

  // The interactive chat may ask the person at the terminal.
  std::optional<std::string> trust_target;
  {
    cmd::run_trust::TrustInputs trust_in{.paths = &*paths,
                                         .config = &*config,
                                         .command = cli.command ? &*cli.command : nullptr,
                                         .trust_flag = cli.trust_workspace,
                                         .env = &env,
                                         .stdout_is_terminal = false,
                                         .ask = nullptr};
    auto decision = cli.command ? cmd::run_trust::resolve_workspace_trust(trust_in)
                                : cmd::chat::host::workspace_trust(*paths, *config, cli.trust_workspace, env);
    if (!decision) return std::unexpected(decision.error());
    if (auto* t = std::get_if<cmd::run_trust::Trusted>(&*decision)) trust_target = std::move(t->target);
  }

  auto guard = logging::init(paths->root(), cli.verbose, !cli.command.has_value(), env);
  if (!guard) return std::unexpected(CliError(paths->unusable_root(guard.error())));
  auto telemetry = start_telemetry(config->telemetry);
  timing.phase("tracing_init");
  timing.mark_ready();

  const auto policy = dovek_app_server::memory::policy_for(!cli.no_memory, config->memory);
  const MemorySwitches memory{.allowed = policy.allowed != 0, .use = policy.use != 0, .generate = policy.generate != 0};

  dovek_auth::storage::init_file(paths->auth_file());
  timing.phase("auth_init");

  auto account = account_command(cli, *config, env);
  RunState state{.config = &*config,
                 .env = &env,
                 .trust_target = std::move(trust_target),
                 .memory = memory,
                 .work = std::move(work)};
  auto result = account ? std::move(*account) : dispatch(cli, *paths, state);
  shutdown_telemetry(std::move(telemetry));
  return result;  // the log guard flushes as it goes
}

}  // namespace velmora::cli
