// One scheduled job's run: the one-shot run's session, tools and turn, with nobody to ask.

#include <chrono>
#include <filesystem>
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
#include "dovek-cli/cmd/cron/runner.h"
#include "dovek-cli/cmd/exec_output.h"
#include "dovek-cli/cmd/exec_runtime.h"
#include "dovek-cli/cmd/model_caps.h"
#include "dovek-cli/cmd/turn_driver.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-runtime/automations/automations.h"
#include "dovek-runtime/automations/scheduled_dispatch.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/session_title.h"
#include "dovek-runtime/skills.h"
#include "env/environment.h"
#include "formats/uuid.h"
#include "log/log.h"
#include "memory/runtime.h"
#include "velmora-program/exec_inputs.h"

namespace velmora::cmd::cron {

namespace {

// Blocks the calling thread until `op` has ended on the runtime's executor. Waiting from one of
// the runtime's own threads could hold up the very work it waits for, so run_job has to be called
// from outside them.
template <class T>
T run_to_end(dovek_async::Runtime& rt, dovek_async::Async<T> op) {
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

// The sink and its text live in this coroutine's frame, so they last exactly as long as the turn.
// `record` is only referenced: the caller must keep it alive until the turn has ended, which
// run_job does by waiting in run_to_end.
[[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> quiet_turn(
    turn_driver::TurnRecord& record) {
  std::string text;  // nobody reads the answer: the transcript keeps it
  exec_output::TextSink sink(text);
  co_return co_await turn_driver::run_turn_with_sink(record, sink);
}

}  // namespace

// Works through its steps in order on the calling thread. Until the runtime is assembled, a
// failure returns at once with its message; from then on it is kept in `result`, so that finalize
// and the refresher's drain still come after a failed turn.
std::expected<void, std::string> run_job(const JobInputs& in, const dovek_runtime::automations::AutomationRun& job,
                                         const CancelToken& cancel) {
  // 1. Nothing starts for a folder that has gone.
  std::error_code ec;
  // The error_code overload does not throw: a missing folder, a plain file and a path that cannot
  // be examined all give false and end the job here.
  if (!std::filesystem::is_directory(job.cwd, ec))
    return std::unexpected("cron job cwd does not exist: " + job.cwd.string());

  // `paths`, `config` and `runtime` must be set, as they are dereferenced unchecked. `env` alone
  // is tested for null before its use below.
  const auto& paths = *in.paths;
  const auto& config = *in.config;
  auto& async = *in.runtime;

  // 2. A fresh sign-in.
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config),
                                                            dovek_auth::storage::active(), async.blocking_executor());
  if (!created) return std::unexpected(created.error().to_string());
  // Shared, because the credentials provider keeps using the refresher during the turn while this
  // function needs it once more at the end, for drain.
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created));
  auto token = run_to_end(async, refresher->refresh_if_needed());
  if (!token) return std::unexpected(token.error().to_string());
  // The session is opened for an account, so a token that names none ends the job before anything
  // is saved.
  auto account = token->account_id();
  if (!account) return std::unexpected(dovek_auth::AuthError::stable_identity_missing().to_string());
  auto credentials = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher);

  // 3-4. A fresh saved session in the job's folder, with the store's retention.
  auto opened = velmora_program::exec_inputs::open_session(
      paths, config, {.jwt = token->access_token, .account = *account, .cwd = job.cwd});
  if (!opened) return std::unexpected(opened.error().display());
  dovek_core::session::ChatSession session = std::move(*opened);

  // An interrupt ends the blocking steps that wait on others (the model list, git naming the
  // folder's project), should they hang.
  std::stop_source stop_lookups;
  // Copies of a stop_source share one stop state, so a request through the lambda's copy reaches
  // the tokens taken from `stop_lookups`. The lambda is mutable because request_stop is not a
  // const member.
  auto lookups_follow = cancel.on_cancel([stop = stop_lookups]() mutable { stop.request_stop(); });

  // 5. The effort; setting it gives the two aliases their fixed ones.
  session.set_effort(model_caps::resolve_effort_for_run(session.model, token->access_token, config,
                                                        config.reasoning_effort, stderr, stop_lookups.get_token()));

  // 6. Skills.
  velmora_program::exec_inputs::ensure_skills_dir(paths.prompt_root());
  // Nobody drives the run, so the block lists no built-in skill.
  auto skills =
      dovek_runtime::skills::session_skills_block({paths.prompt_root(), in.skill_dirs}, config, /*interactive=*/false);

  // 7.
  if (!session.writer) return std::unexpected(std::string("cron session has no writer"));

  // 8-9. Tools, context and the prompt cache.
  auto memory =
      dovek_memory::runtime::MemoryRuntime::for_process({.use_memories = in.memory_allowed && in.memory_use,
                                                         .generate_memories = in.memory_allowed && in.memory_generate,
                                                         .explicit_writes = in.memory_allowed},
                                                        paths, stop_lookups.get_token());
  // The tools work in the job's folder, whereas the skill roots are those the runner passed in.
  // Credentials and cancel token are the same ones the turn gets below, so an interrupt reaches
  // both.
  exec::AssembleInputs assemble{.account = *account,
                                .credentials = credentials,
                                .paths = &paths,
                                .config = &config,
                                .memory = memory,
                                .cancel = cancel,
                                .trust_target = in.trust_target,
                                .unattended = false,
                                .env = in.env,
                                .runtime = &async,
                                .cwd = job.cwd,
                                .skill_roots = in.skill_dirs,
                                .context = nullptr,
                                .approvals = std::make_shared<const NoninteractiveApprovals>(),
                                .exec_guidance = false};
  auto runtime = exec::assemble_runtime(assemble, session);
  if (!runtime) return std::unexpected(runtime.error().display());
  // With nobody watching the run, notices go to the log and do not stop the job.
  for (const auto& n : runtime->notices) dovek_log::warn("velmora::cmd::cron", "mcp notice", {{"notice", n}});
  // Built in step 6 but added only now: the session goes through assemble_runtime first, and the
  // block must be in place before the warm-up and the turn use the session.
  dovek_runtime::skills::add_skills_block(session, std::move(skills));
  std::string organization;
  if (config.integrations && config.integrations->organization) organization = *config.integrations->organization;
  // A scheduled run offers no automation_update: an automation cannot make or change automations.
  const auto dispatch = std::make_shared<const dovek_runtime::automations::ScheduledDispatch>(runtime->dispatch);
  if (in.env) cache_warm::warm_prompt_cache(async, config, organization, session, *dispatch, *in.env);

  // 10. The turn, watched by nobody.
  std::expected<void, std::string> result;
  // A failed id is stored rather than returned, because the runtime already exists and must still
  // be finalized below.
  auto turn_id = dovek_formats::Uuid::v4();
  if (!turn_id) {
    result = std::unexpected(turn_id.error().message);
  } else {
    // Whole milliseconds since the epoch: a clock at 1700000000.123 s gives 1700000000123.
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    session.writer->begin_turn(turn_id->to_string(), static_cast<uint64_t>(now.count()));
    dovek_core::session::engine::EngineOptions options;
    options.runtime = &async;
    turn_driver::TurnRecord record;
    // The context holds plain pointers to `session` and `options`, both locals here. They stay
    // valid because run_to_end does not return before the turn is over. `sink` is null since
    // quiet_turn passes its own sink separately.
    record.turn.context = {.session = &session,
                           .input = dovek_core::session::UserInput::text_only(job.prompt),
                           .dispatch = dispatch,
                           .sink = nullptr,
                           .cancel = cancel,
                           .options = &options};
    record.turn.credentials = credentials;
    record.turn.account = *account;
    if (config.integrations) record.turn.plugin_organization = config.integrations->organization;
    record.title = std::make_shared<dovek_runtime::session_title::SessionTitle>();
    // A turn's own error comes before cancellation. A turn that ended without error while `cancel`
    // was set still counts as a failure, so the runner never reports an interrupted job as
    // finished.
    auto turn = run_to_end(async, quiet_turn(record));
    // 12.
    if (!turn) result = std::unexpected(turn.error().to_string());
    else if (cancel.is_cancelled()) result = std::unexpected(std::string("cancelled by user"));
  }

  // 11. The session's background shell processes and the rest of its runtime stop.
  if (auto shut = exec::finalize(*runtime, async, "stopped background shell processes during cron job shutdown"); !shut)
    dovek_log::warn("velmora::cmd::cron", "cron job shutdown incomplete", {{"error", shut.error().display()}});
  (void)run_to_end(async, refresher->drain());
  // A shutdown that fell short has only been logged: the job's outcome remains that of its turn.
  return result;
}

}  // namespace velmora::cmd::cron
