#include "dovek-cli/cmd/exec.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stop_token>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/error.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-auth/token.h"
#include "dovek-cli/cmd/cache_warm.h"
#include "dovek-cli/cmd/exec_output.h"
#include "dovek-cli/cmd/exec_printer.h"
#include "dovek-cli/cmd/exec_runtime.h"
#include "dovek-cli/cmd/external_exec.h"
#include "dovek-cli/cmd/model_caps.h"
#include "dovek-cli/cmd/native_session.h"
#include "dovek-cli/cmd/turn_driver.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/memory_worker.h"
#include "dovek-runtime/session_title.h"
#include "dovek-runtime/skills.h"
#include "env/environment.h"
#include "formats/uuid.h"
#include "fs/path.h"
#include "memory/runtime.h"
#include "text/terminal.h"
#include "velmora-program/exec_inputs.h"

namespace velmora::cmd::exec {

namespace {

using dovek_core::session::ChatSession;
using dovek_execution_contracts::cancel::CancelToken;

[[nodiscard]] velmora_program::CliError auth_error(const dovek_auth::AuthError& e) {
  return velmora_program::CliError(e.to_string());
}

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The project skill folders of a run: `.agents/skills` of the working folder and of each parent
// up to the repository root, nearest first.
std::vector<std::filesystem::path> project_skill_dirs(const std::filesystem::path& cwd) {
  std::error_code ec;
  auto here = std::filesystem::canonical(cwd, ec);
  if (ec) return {};
  std::filesystem::path root = here;
  for (auto p = here;; p = p.parent_path()) {
    if (std::filesystem::exists(p / ".git", ec)) {
      root = p;
      break;
    }
    if (p == p.parent_path()) break;
  }
  std::vector<std::filesystem::path> dirs;
  for (auto p = here;; p = p.parent_path()) {
    dirs.push_back(p / ".agents" / "skills");
    if (p == root || p == p.parent_path()) break;
  }
  return dirs;
}

// The external agents run their turns through an app-server hosted in this process; their option
// checks come first.
[[nodiscard]] std::expected<int, velmora_program::CliError> external_road(const ExecInputs& in,
                                                                          velmora_program::AgentChoice agent) {
  const auto& a = in.args;
  if (in.unattended)
    return std::unexpected(velmora_program::CliError("Unattended approval mode requires the Velmora agent"));
  if (in.plan || a.effort || a.ephemeral)
    return std::unexpected(
        velmora_program::CliError("External agent sessions do not support --plan, --effort or --ephemeral"));
  if (a.resume && a.model)
    return std::unexpected(velmora_program::CliError(
        "Select a model when starting an external agent session; --model cannot change a resumed session"));
  auto piped = velmora_program::exec_inputs::read_piped_stdin();
  if (!piped) return std::unexpected(piped.error());
  auto prompt = velmora_program::exec_inputs::combine_prompt(a.prompt, std::move(*piped));
  if (!prompt)
    return std::unexpected(velmora_program::CliError("provide a prompt as a positional arg or via piped stdin"));
  return external_exec::run({.prompt = std::move(*prompt),
                             .args = a,
                             .paths = in.paths,
                             .config = in.config,
                             .trust_target = in.trust_target,
                             .agent = agent,
                             .runtime = in.runtime});
}

template <class T>
T wait(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

// A job of the blocking pool that its owner waits for when it goes, on whatever road it leaves.
class BackgroundJob {
 public:
  BackgroundJob() = default;
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;
  ~BackgroundJob() {
    if (task_) task_->wait();
  }
  void start(dovek_async::Runtime& rt, std::function<void()> job) {
    task_ = dovek_async::spawn(rt.executor(), dovek_async::run_blocking(rt.blocking_executor(), std::move(job)));
  }

 private:
  std::optional<dovek_async::TaskHandle<void>> task_;
};

// JSON mode: the driver's turn with the text sink, the session title beside it; nothing printed.
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drive_json_turn(
    turn_driver::TurnRecord& record, std::string& text) {
  exec_output::TextSink sink(text);
  co_return co_await turn_driver::run_turn_with_sink(record, sink);
}

}  // namespace

Outcome decide_outcome(std::optional<velmora_program::CliError> shutdown_error, bool cancelled,
                       std::optional<velmora_program::CliError> turn_error,
                       std::optional<velmora_program::CliError> refresh_error) {
  Outcome o{0};
  if (shutdown_error) o.result = std::unexpected(std::move(*shutdown_error));
  else if (cancelled) o.result = 130;
  else if (turn_error) o.result = std::unexpected(std::move(*turn_error));
  if (refresh_error) o.result = std::unexpected(std::move(*refresh_error));
  return o;
}

std::expected<int, velmora_program::CliError> run(ExecInputs in) {
  const velmora_program::ExecArgs& args = in.args;
  const auto& paths = *in.paths;

  // 1-2. The agent.
  // The transcript read to find the agent is the one the session resumes from.
  std::shared_ptr<dovek_session_store::reader::LoadedSession> loaded;
  auto agent = chat::resolve_native_session(paths, in.agent, args.resume, loaded);
  if (!agent) return std::unexpected(agent.error());
  if (agent->external) return external_road(in, *agent);

  // 3. The run's configuration.
  dovek_config::Config run_config = *in.config;
  if (args.model) run_config.default_model = *args.model;

  std::shared_ptr<dovek_async::Runtime> owned = std::move(in.runtime);
  if (!owned) {
    owned = make_runtime();
    preload_libraries(*owned);
  }
  dovek_async::Runtime& async = *owned;

  // 4-6. Sign-in. A stored login of an older shape is wiped first, as every other command does,
  // so the run reports a missing sign-in rather than the parse error.
  if (auto stored = dovek_auth::token::load(); !stored) return std::unexpected(auth_error(stored.error()));
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(run_config),
                                                            dovek_auth::storage::active(), async.blocking_executor());
  if (!created) return std::unexpected(auth_error(created.error()));
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created));
  auto token = wait(async, refresher->refresh_if_needed());
  if (!token) return std::unexpected(auth_error(token.error()));
  auto account = token->account_id();
  if (!account) return std::unexpected(auth_error(dovek_auth::AuthError::stable_identity_missing()));
  auto credentials = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher);

  // 7. The prompt.
  auto piped = velmora_program::exec_inputs::read_piped_stdin();
  if (!piped) return std::unexpected(piped.error());
  auto prompt = velmora_program::exec_inputs::combine_prompt(args.prompt, std::move(*piped));
  if (!prompt)
    return std::unexpected(velmora_program::CliError("provide a prompt as a positional arg or via piped stdin"));

  // Interrupts cancel the run. Watched before the first child (git, for the context) starts:
  // a signal that came earlier than the turn would otherwise end the run and leave it running.
  CancelToken cancel;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto ended_by = std::make_shared<std::atomic<int>>(0);
  chat::cancel_on_interrupt(async, cancel, cancelled, ended_by);
  // The same for the blocking steps before the turn that wait on others (the model list, git
  // naming the folder's project), should they hang.
  std::stop_source stop_lookups;
  auto lookups_follow = cancel.on_cancel([stop = stop_lookups]() mutable { stop.request_stop(); });

  // 8. The session.
  auto current = dovek_fs::path::current_dir();
  if (!current) return std::unexpected(velmora_program::CliError(current.error().message()));
  const std::filesystem::path cwd = std::move(*current);
  // The context blocks (instruction files, git) are read beside the rest of the start.
  AssembleInputs early;
  early.paths = &paths;
  early.config = &run_config;
  early.env = in.env;
  early.runtime = &async;
  early.cwd = cwd;
  early.cancel = cancel;
  auto context = start_context_collection(early);
  // Retention of a large store reads every transcript's header: it runs on the blocking pool
  // beside the rest of the run, which waits for it only before it returns.
  BackgroundJob retention;
  auto opened = velmora_program::exec_inputs::open_session(
      paths, run_config,
      {.jwt = token->access_token,
       .account = *account,
       .resume = args.resume,
       .ephemeral = args.ephemeral,
       .cwd = cwd,
       .loaded = std::move(loaded),
       .run_retention = [&](std::function<void()> job) { retention.start(async, std::move(job)); }});
  if (!opened) return std::unexpected(opened.error());
  ChatSession session = std::move(*opened);

  // 9-10. Effort, plan mode, unattended.
  auto asked = velmora_program::exec_inputs::effort_override(args.effort, run_config.reasoning_effort);
  if (!asked) return std::unexpected(asked.error());
  auto effort = model_caps::resolve_effort_for_run(session.model, token->access_token, run_config, *asked, stderr,
                                                   stop_lookups.get_token());
  session.set_effort(effort);
  session.plan_mode = in.plan;
  if (session.writer) session.writer->set_unattended(in.unattended);

  // 11. Skills.
  velmora_program::exec_inputs::ensure_skills_dir(paths.prompt_root());
  velmora_program::exec_inputs::ensure_commands_dir(paths.prompt_root());
  dovek_runtime::skills::SkillPaths skill_paths{paths.prompt_root(), project_skill_dirs(cwd)};
  // The catalog with the built-ins, as a person's session gets it: the run may be asked for any of
  // them. It joins the context blocks once the assembly has set them.
  auto skills_block = dovek_runtime::skills::session_skills_block(skill_paths, run_config, /*interactive=*/true);
  auto skills = dovek_runtime::skills::resolve_message(skill_paths, run_config, *prompt);
  for (const auto& w : skills.warnings) write_err("warning: could not load /" + w.name + ": " + w.message + "\n");
  auto input = dovek_core::session::UserInput::text_only(std::move(*prompt));
  input.skill_contexts = std::move(skills.contexts);
  input.skill_mentions = std::move(skills.mentions);

  // 13. Memory: the process runtime of this folder, and the worker that learns from the run.
  const auto [memory_allowed, memory_use, memory_generate] = in.memory_policy;
  auto memory =
      dovek_memory::runtime::MemoryRuntime::for_process({.use_memories = memory_allowed && memory_use,
                                                         .generate_memories = memory_allowed && memory_generate,
                                                         .explicit_writes = memory_allowed},
                                                        paths, stop_lookups.get_token());
  auto worker = dovek_runtime::memory_worker::spawn(async.executor(), async.blocking_executor(), paths, run_config,
                                                    credentials, memory, session.model);

  // 14. Tools and context.
  AssembleInputs assemble{.account = *account,
                          .credentials = credentials,
                          .paths = &paths,
                          .config = &run_config,
                          .memory = memory,
                          .cancel = cancel,
                          .trust_target = in.trust_target,
                          .unattended = in.unattended,
                          .env = in.env,
                          .runtime = &async,
                          .cwd = cwd,
                          .skill_roots = skill_paths.project_dirs,
                          .context = std::move(context)};
  auto runtime = assemble_runtime(assemble, session);
  if (!runtime) return std::unexpected(runtime.error());
  dovek_runtime::skills::add_skills_block(session, std::move(skills_block));
  // The worker catches up while the turn runs: the process ends soon after the turn, before a
  // pass asked for then would do anything. Asked once the assembly has read the memory block,
  // whose state lock the pass's first steps would otherwise meet, and once the run's own
  // transcript has its header, so that the pass's listing never meets it half made. A failure to
  // write the header is the turn's to report, at its first record.
  if (!args.ephemeral) {
    if (session.writer) (void)session.writer->materialize();
    worker->catch_up();
  }
  // A notice carries what a server or the connector service said: one line that drives no terminal.
  for (const auto& n : runtime->notices) {
    std::string line;
    dovek_text::append_controls_escaped(line, n);
    write_err(line + "\n");
  }

  // 16. Prompt cache.
  std::string organization = in.organization.value_or("");
  if (organization.empty() && run_config.integrations && run_config.integrations->organization)
    organization = *run_config.integrations->organization;
  if (in.env) cache_warm::warm_prompt_cache(async, run_config, organization, session, *runtime->dispatch, *in.env);

  // 17. The turn.
  auto turn_id = dovek_formats::Uuid::v4();
  if (!turn_id) return std::unexpected(velmora_program::CliError(turn_id.error().message));
  if (session.writer) {
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    session.writer->begin_turn(turn_id->to_string(), static_cast<uint64_t>(now.count()));
  }
  std::string text;
  dovek_core::session::engine::EngineOptions options;
  options.runtime = &async;
  turn_driver::TurnRecord record;
  record.turn.context = {.session = &session,
                         .input = std::move(input),
                         .dispatch = runtime->dispatch,
                         .sink = nullptr,  // the driver's
                         .cancel = cancel,
                         .options = &options};
  record.turn.credentials = credentials;
  record.turn.account = *account;
  if (run_config.integrations) record.turn.plugin_organization = run_config.integrations->organization;
  record.cancelled = cancelled;
  if (session.writer) record.title = std::make_shared<dovek_runtime::session_title::SessionTitle>();
  record.make_sink = [](bool) -> std::unique_ptr<dovek_core::session::turn_events::TurnSink> {
    return std::make_unique<PrintingSink>(TurnPrinter::for_stdout());
  };
  auto turn = args.json ? wait(async, drive_json_turn(record, text)) : wait(async, turn_driver::run_turn(record));
  std::optional<velmora_program::CliError> turn_error;
  if (!turn) turn_error = velmora_program::CliError(turn.error().to_string());

  // 18. A finished turn of a saved session is left for the memory to learn from.
  if (turn && !cancel.is_cancelled() && !args.ephemeral) worker->enqueue_session(session);

  // 19-21. Shutdown, outcome, and a refresh still in flight settled.
  auto shutdown = finalize(*runtime, async);
  auto settled = wait(async, refresher->drain());
  std::optional<velmora_program::CliError> refresh_error;
  if (!settled) refresh_error = auth_error(settled.error());
  auto outcome = decide_outcome(shutdown ? std::nullopt : std::optional(shutdown.error()), cancel.is_cancelled(),
                                std::move(turn_error), std::move(refresh_error));
  // A run stopped by a termination signal ends with the status the signal itself would give.
  if (const int signo = ended_by->load(); signo != 0 && outcome.result && *outcome.result == 130)
    outcome.result = 128 + signo;

  // 22. The JSON result.
  if (outcome.result && args.json) {
    exec_output::JsonResult result;
    if (session.writer) result.session_id = session.writer->session_id();
    result.model = session.model;
    result.text = std::move(text);
    result.stopped_early = cancel.is_cancelled();
    // A result that cannot be written fails the run, also one that an interrupt stopped.
    if (auto written = exec_output::write_json_result(stdout, result); !written)
      return std::unexpected(
          velmora_program::CliError("failed to write to standard output: " + written.error().message()));
  }
  return std::move(outcome.result);
}

}  // namespace velmora::cmd::exec
