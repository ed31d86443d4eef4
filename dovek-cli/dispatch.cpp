/*
 * Runs the command that a parsed Cli holds and turns the handler's result into a CommandOutcome,
 * which is a Completion or a CliError. dispatch starts the chat when there is no command, refuses
 * the commands listed in handled_earlier, and then tries the remaining alternatives one after
 * another. Asynchronous handlers run on the start-up's runtime from DispatchInputs::work or on one
 * made for them, while the calling thread waits. The MCP and plugin handlers also set up callbacks
 * for ending signals, which clean up first and then end the process through end_by_signal.
 */
#include "dovek-cli/dispatch.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "async/runtime.h"
#include "async/signals.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/memory/server_memory.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/program/interactive.h"
#include "dovek-cli/cmd/app_server/commands.h"
#include "dovek-cli/cmd/app_server/serve.h"
#include "dovek-cli/cmd/cron/runner.h"
#include "dovek-cli/cmd/exec.h"
#include "dovek-cli/cmd/exec_runtime.h"
#include "dovek-cli/cmd/mcp/command.h"
#include "dovek-cli/cmd/models/command.h"
#include "dovek-cli/cmd/native_session.h"
#include "dovek-cli/cmd/plugins/command.h"
#include "dovek-cli/cmd/remote_control/command.h"
#include "dovek-cli/cmd/sessions/command.h"
#include "dovek-cli/cmd/skills/command.h"
#include "dovek-cli/config_command.h"
#include "dovek-cli/entry.h"
#include "dovek-cli/login_command.h"
#include "dovek-cli/run.h"
#include "dovek-runtime/credentials.h"
#include "env/environment.h"
#include "fs/path.h"
#include "process/child.h"
#include "velmora-program/mcp_oauth.h"
#include "velmora-program/run_trust.h"
#include "velmora-program/standard_output.h"

namespace velmora::cli {

namespace {

using dovek_config::Config;
using dovek_config::paths::Paths;

CommandOutcome finished(std::expected<void, velmora_program::CliError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Completion{};
}

CommandOutcome run_login(const velmora_program::LoginArgs& args, const Config& config,
                         const dovek_env::Environment& env) {
  cmd::login::LoginContext context{dovek_auth::oauth::OAuthConfig::for_main_account(config.development.auth_issuer,
                                                                                    config.development.auth_audience),
                                   dovek_auth::storage::active(), dovek_auth::oauth::system_browser_opener(env),
                                   velmora_program::remote_session::is_remote_session(env)};
  // The sign-in waits on the network and the loopback callback: it runs on a runtime of its
  // own while this start-up thread waits for its answer.
  dovek_async::Runtime runtime(1, 2);
  // The runtime is declared before the task, so it is destroyed after it; wait blocks until the
  // sign-in has succeeded or failed.
  auto task =
      dovek_async::spawn(runtime.executor(), cmd::login::run(args, std::move(context), runtime.blocking_executor()));
  return finished(task.wait());
}

CommandOutcome run_chat(const velmora_program::Cli& cli, DispatchInputs& in) {
  std::optional<velmora_program::AgentChoice> agent;
  if (cli.agent && cli.agent->external) {
    if (cli.plan || cli.computer_eval || cli.dangerously_skip_approvals)
      return std::unexpected(
          velmora_program::CliError("External agent sessions do not support --plan, --computer-eval, or --yolo"));
    // A resumed session's own agent runs it; a requested one must be that agent.
    if (cli.resume && cli.resume->prefix) {
      // Only a failure matters here. The resolved value is not used, and agent stays empty so that
      // the request does not override the session's own.
      auto resolved = cmd::chat::resolve_native_session(*in.paths, cli.agent, cli.resume->prefix);
      if (!resolved) return std::unexpected(resolved.error());
    } else {
      agent = cli.agent;
    }
  }
  dovek_chat::program::ChatOptions chat;
  chat.agent = agent;
  chat.paths = in.paths;
  chat.config = std::make_shared<const Config>(*in.config);
  chat.env = in.env;
  chat.resume = cli.resume;
  chat.plan = cli.plan;
  chat.yolo = cli.dangerously_skip_approvals;
  chat.computer_eval = cli.computer_eval;
  chat.no_daemon = cli.no_daemon;
  chat.no_memory = !in.memory.allowed;
  chat.memory = {.allowed = in.memory.allowed, .use = in.memory.use, .generate = in.memory.generate};
  chat.plugin_organization = cli.plugin_organization;
  // Moves the start-up's runtime over to the chat, so in.work must not be used after this.
  chat.runtime = std::move(in.work);
  chat.started_at = in.started_at;
  // Captures the paths alone and not in, because the callback moves into the chat's options while
  // in belongs to the caller.
  chat.session_agent = [paths = in.paths](std::optional<velmora_program::AgentChoice> requested,
                                          const std::string& id) {
    return cmd::chat::resolve_native_session(*paths, requested, id);
  };
  return outcome_of(dovek_chat::program::run_interactive(std::move(chat)));
}

CommandOutcome run_exec(const velmora_program::Cli& cli, const velmora_program::ExecArgs& args, DispatchInputs& in) {
  // Checked before anything is moved out of in, so a refusal ends the command with the inputs
  // untouched.
  auto trust_target = velmora_program::run_trust::require_trust_target(in.trust_target);
  if (!trust_target) return std::unexpected(trust_target.error());
  cmd::exec::ExecInputs e;
  e.args = args;
  e.paths = in.paths;
  e.config = in.config;
  e.trust_target = std::move(*trust_target);
  e.plan = cli.plan;
  e.unattended = cli.dangerously_skip_approvals;
  e.memory_policy = {in.memory.allowed, in.memory.use, in.memory.generate};
  e.agent = cli.agent;
  e.organization = cli.plugin_organization;
  e.env = in.env;
  e.runtime = std::move(in.work);
  return outcome_of(cmd::exec::run(std::move(e)));
}

CommandOutcome run_skills(const velmora_program::Cli& cli, const velmora_program::SkillsCommand& command,
                          const DispatchInputs& in) {
  // Dereferencing cli.command needs a command to be there; dispatch has already returned when
  // there is none. The result has two layers: an error ends the command, while success without a
  // list becomes an empty list.
  auto project =
      velmora_program::run_trust::project_skill_roots(*in.config, &*cli.command, cli.trust_workspace, *in.env);
  if (!project) return std::unexpected(project.error());
  dovek_runtime::skills::SkillPaths paths{.root = in.paths->prompt_root(),
                                          .project_dirs = project->value_or(std::vector<std::filesystem::path>{})};
  return finished(cmd::skills::run(paths, *in.config, command));
}

CommandOutcome run_cron(const velmora_program::Cli& cli, const velmora_program::CronCommand& command,
                        DispatchInputs& in) {
  // Throws std::bad_variant_access for another alternative; convert_top builds only Run for cron.
  const auto& args = std::get<velmora_program::CronCommand::Run>(command.value);
  auto trust_target = velmora_program::run_trust::require_trust_target(in.trust_target);
  if (!trust_target) return std::unexpected(trust_target.error());
  auto skill_dirs =
      velmora_program::run_trust::project_skill_roots(*in.config, &*cli.command, cli.trust_workspace, *in.env);
  if (!skill_dirs) return std::unexpected(skill_dirs.error());
  // Held in this local because job keeps just a raw pointer; being declared before job, it also
  // outlives it.
  std::shared_ptr<dovek_async::Runtime> runtime = in.work ? std::move(in.work) : cmd::exec::make_runtime();
  cmd::cron::JobInputs job{.config = in.config,
                           .paths = in.paths,
                           .env = in.env,
                           .runtime = runtime.get(),
                           .trust_target = std::move(*trust_target),
                           .memory_allowed = in.memory.allowed,
                           .memory_use = in.memory.use,
                           .memory_generate = in.memory.generate,
                           .skill_dirs = skill_dirs->value_or(std::vector<std::filesystem::path>{})};
  cmd::cron::CancelToken cancel;
  cmd::chat::cancel_on_interrupt(*runtime, cancel);
  // Holds job by reference, which works because cmd::cron::run hands back its status while job is
  // still in scope.
  auto run_job = [&job](const dovek_runtime::automations::AutomationRun& run, const cmd::cron::CancelToken& token) {
    return cmd::cron::run_job(job, run, token);
  };
  // A std::chrono::duration without a ratio counts seconds, so a poll interval of 60 means one
  // minute.
  return outcome_of(
      cmd::cron::run({.tick = args.tick, .poll_interval = std::chrono::duration<uint64_t>(args.poll_interval)},
                     *in.paths, cancel, run_job, *runtime));
}

// The start-up's working runtime, or one of the command's own.
std::shared_ptr<dovek_async::Runtime> runtime_of(DispatchInputs& in) {
  // Copies the pointer where run_cron moves it, so in.work stays filled. Without in.work each call
  // makes a new runtime.
  return in.work ? in.work : cmd::exec::make_runtime();
}

template <class T>
T wait_on(dovek_async::Runtime& runtime, dovek_async::Async<T> op) {
  // Blocks the calling thread until op is done. A worker of the same runtime waiting here could
  // hold up the very task it waits for.
  return dovek_async::spawn(runtime.executor(), std::move(op)).wait();
}

// Ends the process as `signo` does by default, now that the interrupted work is cleaned up.
void end_by_signal(int signo) {
  // The default action goes in first, or the signal would land in the handler again. Dying by the
  // signal itself lets a parent tell an interruption from an ordinary exit: a shell reports 130
  // for SIGINT, 128 plus 2. Signal handlers use this too, so it may make only async-signal-safe
  // calls.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  (void)::sigaction(signo, &standard, nullptr);
  (void)::kill(::getpid(), signo);
}

// How long the servers an interrupted MCP command started have between SIGTERM and SIGKILL.
constexpr int kServerStopPatienceMs = 2000;

// How long what an interrupted MCP command printed may take to be written out.
constexpr unsigned kOutputPatienceSeconds = 2;

// A second ending signal while the servers stop: they are killed at once and the signal ends the
// process. Async-signal-safe.
void end_mcp_at_once(int signo) {
  dovek_process::kill_bound_children_now();
  end_by_signal(signo);
}

// The ending signal of an interrupted MCP command, for the alarm that ends it when its output
// cannot be written out (a reader that stopped reading).
std::atomic<int> mcp_ending_signal{0};
// Its own argument is SIGALRM, which is the wrong signal to end with, so the first one is read
// from the atomic.
void end_mcp_on_alarm(int) { end_by_signal(mcp_ending_signal.load()); }

// The first ending signal of an MCP command: its servers are stopped, what it printed is written
// out within a bound, and the signal ends the process.
void end_mcp_in_order(int signo) {
  dovek_process::stop_bound_children_now(kServerStopPatienceMs);
  // Stored before the alarm is armed; otherwise an early SIGALRM would find 0, and kill with
  // signal 0 ends nothing.
  mcp_ending_signal.store(signo);
  struct sigaction on_alarm {};
  on_alarm.sa_handler = end_mcp_on_alarm;
  ::sigemptyset(&on_alarm.sa_mask);
  // Death by signal does not flush stdio, so the buffer is written out here. fflush can block on a
  // full pipe, hence only with the alarm handler in place; if that cannot be installed, output
  // still buffered is given up rather than risk hanging.
  if (::sigaction(SIGALRM, &on_alarm, nullptr) == 0) {
    (void)::alarm(kOutputPatienceSeconds);
    (void)std::fflush(stdout);
  }
  end_by_signal(signo);
}

CommandOutcome run_mcp(const velmora_program::McpCommand& command, DispatchInputs& in) {
  auto runtime = runtime_of(in);
  if (std::holds_alternative<velmora_program::McpCommand::List>(command.value) ||
      std::holds_alternative<velmora_program::McpCommand::Test>(command.value)) {
    // The servers a listing or a test starts lead process groups of their own, which a signal
    // sent to this one does not reach: an ending signal stops them (SIGTERM, then SIGKILL), lets
    // what was printed out, and then ends the process as it would have.
    dovek_async::on_signals_then(runtime->executor(), {SIGINT, SIGTERM, SIGHUP}, end_mcp_in_order, end_mcp_at_once);
  }
  // A failed lookup of the current directory is handed on inside the inputs and does not end the
  // command here. run_plugins, by contrast, returns such an error at once.
  std::expected<std::filesystem::path, velmora_program::CliError> cwd;
  if (auto dir = dovek_fs::path::current_dir()) cwd = std::move(*dir);
  else cwd = std::unexpected(velmora_program::CliError(dir.error().message()));
  cmd::mcp::McpInputs inputs{.paths = in.paths,
                             .config = in.config,
                             .env = *in.env,
                             .cwd = std::move(cwd),
                             .blocking = std::make_shared<const dovek_async::Executor>(runtime->blocking_executor()),
                             .opener = dovek_auth::oauth::system_browser_opener(*in.env)};
  return finished(wait_on(*runtime, cmd::mcp::run(command, std::move(inputs))));
}

// The refresher gets the runtime's blocking executor, so callers keep the runtime in a local until
// their wait is over.
[[nodiscard]] std::expected<std::shared_ptr<const dovek_auth::refresh::AuthRefresher>, velmora_program::CliError>
account_refresher(const Config& config, dovek_async::Runtime& runtime) {
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config),
                                                            dovek_auth::storage::active(), runtime.blocking_executor());
  if (!created) return std::unexpected(velmora_program::CliError(created.error().to_string()));
  return std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created));
}

// On an error nothing is written to standard output; the error goes to the caller instead.
CommandOutcome printed(std::expected<std::string, velmora_program::CliError> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  velmora_program::standard_output::put(stdout, *text);
  return Completion{};
}

CommandOutcome run_models(DispatchInputs& in) {
  auto runtime = runtime_of(in);
  auto refresher = account_refresher(*in.config, *runtime);
  if (!refresher) return std::unexpected(std::move(refresher.error()));
  return printed(wait_on(*runtime, cmd::models::run(*in.config, std::move(*refresher), runtime->blocking_executor())));
}

CommandOutcome run_plugins(const velmora_program::PluginArgs& args, DispatchInputs& in) {
  auto runtime = runtime_of(in);
  // Shared pointers, because the signal callback is handed to the runtime and may outlive this
  // call; references to locals could be dangling by then.
  auto stopping = std::make_shared<std::stop_source>();
  auto ended_by = std::make_shared<std::atomic<int>>(0);
  auto refresher = account_refresher(*in.config, *runtime);
  if (!refresher) return std::unexpected(std::move(refresher.error()));
  cmd::plugins::PluginsInputs inputs{
      .config = in.config,
      .paths = in.paths,
      .env = *in.env,
      .cwd = {},
      .refresher = std::move(*refresher),
      .blocking = std::make_shared<const dovek_async::Executor>(runtime->blocking_executor()),
      .channel = {},
      .stop = stopping->get_token()};
  // connections is the one subcommand that gets a working directory, and the one for which no
  // signal callback is set up here; the others run with an empty cwd.
  if (std::holds_alternative<velmora_program::PluginsCommand::Connections>(args.command.value)) {
    auto current = dovek_fs::path::current_dir();
    if (!current) return std::unexpected(velmora_program::CliError(current.error().message()));
    inputs.cwd = std::move(*current);
  } else {
    // An ending signal stops the service call under way, so that a download removes its staging
    // folder, and then ends the process as it would have; a second one ends it at once.
    dovek_async::on_signals_then(
        runtime->executor(), {SIGINT, SIGTERM, SIGHUP},
        [stopping, ended_by](int signo) {
          // Recorded before the stop is requested, so that the waiting thread, once the stop makes
          // the call return, finds the signal number.
          ended_by->store(signo);
          stopping->request_stop();
        },
        end_by_signal);
  }
  auto done = wait_on(*runtime, cmd::plugins::run(args, std::move(inputs)));
  // Checked before printing: a result that arrives after an ending signal is not shown, and the
  // process ends by that signal. 0 stands for no signal.
  if (int signo = ended_by->load(); signo != 0) end_by_signal(signo);
  return printed(std::move(done));
}

CommandOutcome no_branch_for(const velmora_program::Cli& cli) {
  return std::unexpected(velmora_program::CliError(no_branch(cli)));
}

}  // namespace

// A non-zero status is no error here: 3 becomes Completion{3}, and only a CliError becomes an
// unexpected outcome.
CommandOutcome outcome_of(std::expected<int, velmora_program::CliError> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return Completion{*status};
}

// Gives nullopt for a command that dispatch is to run. Each text completes the sentence "reached
// the command dispatch, but ...", so it starts in lower case and has no full stop. A command moved
// between start-up and dispatch has to change here as well.
std::optional<std::string> handled_earlier(const velmora_program::Commands& command) {
  const auto& v = command.value;
  if (std::holds_alternative<velmora_program::Commands::App>(v)) return "it is handled before start-up";
  if (std::holds_alternative<velmora_program::Commands::Resume>(v)) return "it is turned into the interactive start-up";
  if (std::holds_alternative<velmora_program::UpdateArgs>(v) ||
      std::holds_alternative<velmora_program::Commands::DaemonUpdateWorker>(v) ||
      std::holds_alternative<velmora_program::DoctorArgs>(v) ||
      std::holds_alternative<velmora_program::Commands::Toolchain>(v))
    return "it returns before the configuration is loaded";
  if (std::holds_alternative<velmora_program::Commands::Browser>(v) ||
      std::holds_alternative<velmora_program::Commands::Playwright>(v))
    return "it is a host command";
  if (std::holds_alternative<velmora_program::Commands::Trust>(v)) return "it returns before logging";
  if (std::holds_alternative<velmora_program::NativeBoundaryCommand>(v))
    return "it is answered before any state is discovered";
  return std::nullopt;
}

// in is taken by value, so a handler may move the runtime out of it; one handler at most runs per
// call. The test for no command comes first because everything after it dereferences cli.command.
CommandOutcome dispatch(const velmora_program::Cli& cli, DispatchInputs in) {
  if (!cli.command) return run_chat(cli, in);
  const auto& v = cli.command->value;
  if (auto reason = handled_earlier(*cli.command))
    return std::unexpected(velmora_program::CliError("internal error: `velmora " + command_label(cli) +
                                                     "` reached the command dispatch, but " + *reason));
  if (auto* args = std::get_if<velmora_program::LoginArgs>(&v)) return run_login(*args, *in.config, *in.env);
  if (std::holds_alternative<velmora_program::Commands::Logout>(v)) return finished(cmd::login::logout());
  if (auto* c = std::get_if<velmora_program::Commands::Config>(&v))
    return finished(cmd::config::show(*in.paths, c->command));
  if (auto* e = std::get_if<velmora_program::ExecArgs>(&v)) return run_exec(cli, *e, in);
  if (std::holds_alternative<velmora_program::Commands::Whoami>(v)) {
    auto text = cmd::login::whoami();
    if (!text) return std::unexpected(text.error());
    velmora_program::standard_output::put(stdout, *text);
    return Completion{};
  }
  if (auto* m = std::get_if<velmora_program::Commands::Mcp>(&v)) return run_mcp(m->command, in);
  if (std::holds_alternative<velmora_program::Commands::Models>(v)) return run_models(in);
  if (auto* p = std::get_if<velmora_program::PluginArgs>(&v)) return run_plugins(*p, in);
  if (auto* s = std::get_if<velmora_program::Commands::Sessions>(&v))
    return finished(cmd::sessions::run(*in.paths, s->command));
  if (auto* s = std::get_if<velmora_program::Commands::Skills>(&v)) return run_skills(cli, s->command, in);
  // The callback signs in with default LoginArgs and drops the Completion, as it reports only
  // success or an error. It captures by reference, so it may be called only while this call is
  // running.
  if (auto* rc = std::get_if<velmora_program::Commands::RemoteControl>(&v))
    return outcome_of(cmd::remote_control::run(
        rc->command, *in.paths, *in.env, [&]() -> std::expected<void, velmora_program::CliError> {
          auto signed_in = run_login(velmora_program::LoginArgs{}, *in.config, *in.env);
          if (!signed_in) return std::unexpected(std::move(signed_in.error()));
          return {};
        }));
  if (auto* a = std::get_if<velmora_program::AppServerArgs>(&v)) {
    // An app-server subcommand is carried out through run_command; without one, serve runs instead
    // and is the only one of the two to get the memory policy.
    if (a->command) return finished(cmd::app_server::run_command(*a->command, *in.paths, *in.config, *in.env));
    const dovek_app_server::memory::Policy memory{
        .use = in.memory.use, .generate = in.memory.generate, .allowed = in.memory.allowed};
    return finished(cmd::app_server::serve(*a, *in.paths, *in.config, *in.env, memory));
  }
  if (auto* c = std::get_if<velmora_program::Commands::Cron>(&v)) return run_cron(cli, c->command, in);
  // Every command has its branch above.
  return no_branch_for(cli);
}

}  // namespace velmora::cli
