/*
 * Captures a root session's settings as a RootContext, makes a child's worker from them, and runs
 * that worker's turns. ChatAgentWorkerFactory::create resolves the folder, checks a requested
 * model, obtains a token where one is needed, prepares the session and hands the result to a
 * ChatAgentWorker as Parts. A call of run_turn then words its input, builds fresh tools, lets the
 * engine work on the session and reports an outcome. The session's history carries over between
 * turns, and so does the flag that says whether the delegated prompt is still owed. Folder
 * resolution, model listing and tool building run on the blocking pool.
 */
#include "dovek-runtime/subagents/runner.h"

#include <chrono>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-core/agent_message_text.h"
#include "dovek-core/gateway/models_provider.h"
#include "dovek-core/session/blocking.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/side_conversations/side_setup.h"
#include "dovek-core/session/turns/turn_events.h"
#include "dovek-runtime/account_turn.h"
#include "dovek-runtime/conversation_context.h"
#include "dovek-runtime/subagents/coordinator/local_runtime.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "env/environment.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "log/log.h"
#include "memory/recall.h"
#include "memory/runtime.h"
#include "text/utf8.h"

namespace dovek_runtime::subagents {

// Copies what a child needs, so the result holds no reference to the session. The workspace is
// kept as given; create resolves it when a worker is made.
std::expected<RootContext, Error> root_context(const dovek_core::session::ChatSession& session,
                                               std::filesystem::path workspace) {
  // Both tests come before the writer and the account are dereferenced below. A session lacking
  // both reports the missing transcript.
  if (!session.writer) return std::unexpected(Error::session_not_saved());
  if (!session.account_id) return std::unexpected(Error::auth(dovek_auth::error::AuthError::stable_identity_missing()));
  RootContext c;
  c.session_id = session.writer->session_id();
  c.account_id = *session.account_id;
  c.model_provider = session.provider_name;
  c.model = session.model;
  c.workspace = std::move(workspace);
  c.credential_identity = session.credential_identity();
  c.persist_transcripts = true;
  c.plan_mode = session.plan_mode;
  c.speed = static_cast<uint8_t>(session.serving_mode);
  // Effort travels as a plain byte, with 255 for none chosen; effort_of turns 255 back into
  // nullopt because it lies above Max.
  c.reasoning_effort = session.effort ? static_cast<uint8_t>(*session.effort) : 255;
  return c;
}

}  // namespace dovek_runtime::subagents

namespace dovek_runtime::subagents::runner {

namespace {

using dovek_config::model_options::ReasoningEffort;
using dovek_core::session::ChatSession;
using dovek_core::session::UserInput;
using dovek_core::session::turn_events::TurnEvent;

constexpr const char* kTarget = "dovek_runtime::subagents::runner";
// The one provider that validate_model and create fetch a token for; the others are asked without
// one.
constexpr std::string_view kVelmoraProvider = "velmora";

std::string account_changed_text() { return dovek_auth::error::AuthError::account_changed().to_string(); }

// A child's turn events go nowhere; only its first assistant text is logged.
class ChildSink final : public dovek_core::session::turn_events::TurnSink {
 public:
  explicit ChildSink(std::string agent_id) : agent_id_(std::move(agent_id)) {}
  void emit(TurnEvent event) override {
    // One line per sink, and run_turn makes a sink per turn. The byte count is that of the first
    // non-empty text event, not of the whole reply.
    if (logged_) return;
    const auto* text = std::get_if<dovek_core::session::turn_events::AssistantText>(&event);
    if (!text || text->text.empty()) return;
    logged_ = true;
    dovek_log::info(kTarget, "child_agent_first_assistant_delta",
                    {{"agent_id", agent_id_}, {"byte_count", std::to_string(text->text.size())}});
  }

 private:
  std::string agent_id_;
  bool logged_ = false;
};

// Walks back from the newest message and joins the text parts of the first assistant message that
// has any: parts "a", a tool call and "b" give "ab".
std::optional<std::string> last_assistant_text(const ChatSession& session) {
  for (auto it = session.history.rbegin(); it != session.history.rend(); ++it) {
    const auto* a = it->assistant();
    if (!a) continue;
    std::string text;
    for (const auto& part : a->content)
      if (const auto* t = std::get_if<mirel_core::completion::message::Text>(&part)) text += t->text;
    // An assistant message without text, such as one holding only tool calls, is passed over and
    // the search goes on to older ones.
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// Keeps one child's session between turns. run_turn hands the engine pointers into this object, so
// the worker must outlive a running turn, and turns must not overlap because they share the
// session.
class ChatAgentWorker final : public AgentWorker {
 public:
  struct Parts {
    ChatSession session;
    std::string agent_id;
    std::string account;
    std::filesystem::path root_workspace;
    std::filesystem::path workdir;
    std::shared_ptr<const credentials::CredentialProvider> credentials;
    ToolBuilder tools;
    std::shared_ptr<const dovek_tools::agents::AgentRuntime> agents;
    std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
    std::shared_ptr<dovek_tools::canvas::CanvasManager> canvases;
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;
    // Borrowed, not owned: it must outlive the worker.
    dovek_async::Runtime* runtime = nullptr;
  };
  // Reads the runtime from p_, since p has already been moved from.
  explicit ChatAgentWorker(Parts p) : p_(std::move(p)) { options_.runtime = p_.runtime; }

  dovek_async::Async<TurnOutcome> run_turn(TurnInput input, CancelToken cancel) override {
    // A turn cancelled before it starts touches neither the session nor the flag, so the next one
    // still gets the delegated prompt.
    if (cancel.is_cancelled()) co_return TurnOutcome::finished(AgentState::Interrupted, std::nullopt);
    UserInput in;
    // The first input is wrapped in the delegated prompt whichever form it has; an agent message
    // is rendered to text first and serves as the task.
    if (first_turn_pending_) {
      const std::string task = std::holds_alternative<TurnInput::Task>(input.value)
                                   ? std::get<TurnInput::Task>(input.value).message
                                   : dovek_core::agent_message::render(std::get<AgentMessage>(input.value));
      in.text = delegated_task_prompt(task, p_.root_workspace, p_.workdir, p_.agent_id);
    } else if (const auto* task = std::get_if<TurnInput::Task>(&input.value)) {
      in.text = task->message;
    } else {
      const auto& message = std::get<AgentMessage>(input.value);
      in.text = dovek_core::agent_message::render(message);
      // A later agent message also travels whole as the input's origin, beside its rendered text;
      // a plain task leaves the origin at its default.
      in.origin.value = dovek_core::session::input::InputOrigin::AgentMessage{message};
    }

    // Made anew for each turn because it carries that turn's cancel token; the shells, canvases
    // and memory in it are the worker's own and are shared between turns.
    ChildToolContext ctx{.agent_id = p_.agent_id,
                         .workdir = p_.workdir,
                         .turn = cancel,
                         .agents = p_.agents,
                         .account = p_.account,
                         .shell_processes = p_.shells,
                         .canvases = p_.canvases,
                         .memory = p_.memory};
    // Building the tools finds the program's own path and resolves the folders they work in.
    auto building = dovek_core::session::blocking::run_in_turn(*p_.runtime, [&]() -> ToolBuilder::result_type {
      // Calling an empty std::function would throw; this turns it into an ordinary tool failure.
      if (!p_.tools) return std::unexpected(std::string("no tool builder"));
      return p_.tools(ctx);
    });
    // The job refers to ctx and to this object, so it has to be awaited here, while both are
    // alive.
    auto dispatch = co_await std::move(building);
    if (!dispatch) co_return TurnOutcome::failed(startup_failure("tool initialization", dispatch.error()));

    if (p_.session.writer) {
      // Without an id the turn still runs; only the recency update is skipped.
      auto id = dovek_formats::Uuid::v4();
      auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      // A saved transcript's turn advances its recency in the sessions' index, file work of its own.
      if (id) {
        auto beginning = dovek_core::session::blocking::run_in_turn(
            *p_.runtime, [&] { p_.session.writer->begin_turn(id->to_string(), static_cast<uint64_t>(now.count())); });
        co_await std::move(beginning);
      }
    }
    ChildSink sink(p_.agent_id);
    // The session, the sink and the options are passed as plain pointers. The sink lives in this
    // coroutine's frame, so the turn must be awaited to its end before the frame goes.
    turn::TurnInputs turn{.context = {.session = &p_.session,
                                      .input = std::move(in),
                                      .dispatch = std::move(*dispatch),
                                      .sink = &sink,
                                      .cancel = cancel,
                                      .options = &options_},
                          .credentials = p_.credentials,
                          .account = p_.account};
    // The engine and the tools watch the token themselves: an interrupted turn ends at their
    // next check and is never abandoned half-way.
    auto ran = co_await turn::run_turn(std::move(turn));

    std::optional<std::string> final_text = last_assistant_text(p_.session);
    // An empty history means the engine recorded nothing, so the task is still unknown to the
    // model and the next turn sends the full prompt again.
    if (!p_.session.history.empty()) first_turn_pending_ = false;
    // Comes before the result is looked at, so processes started by a failed turn are stopped as
    // well.
    if (p_.shells) (void)co_await p_.shells->stop_all();

    if (!ran) {
      // The cause goes to the log; the outcome carries a fixed text.
      dovek_log::warn(kTarget, "child agent turn failed", {{"error", ran.error().to_string()}});
      co_return TurnOutcome::failed("child agent turn failed; see logs for details");
    }
    // The token is asked too: a turn that ended normally just as it was cancelled counts as
    // interrupted, and its text is still handed over.
    const bool interrupted = cancel.is_cancelled() || *ran == turn::TurnEnd::Cancelled;
    co_return TurnOutcome::finished(interrupted ? AgentState::Interrupted : AgentState::Completed,
                                    std::move(final_text));
  }

  // Turns stop their shells once the engine has run; this covers the worker's end, whatever its
  // last turn did.
  dovek_async::Async<void> shutdown() override {
    if (p_.shells) (void)co_await p_.shells->stop_all();
  }

 private:
  Parts p_;
  // Shared by all turns of this worker; the engine gets a pointer to it.
  dovek_core::session::engine::EngineOptions options_;
  bool first_turn_pending_ = true;
};

// Works on a copy, so the factory's own configuration stays as it was for children of other roots.
// Only the default provider differs.
dovek_config::Config child_config(const dovek_config::Config& config, const RootContext& root) {
  dovek_config::Config c = config;
  c.default_model_provider = root.model_provider;
  return c;
}

// The reverse of the byte made in root_context. The range test precedes the cast, so a byte above
// Max becomes no effort rather than an invalid enum value.
std::optional<ReasoningEffort> effort_of(uint8_t byte) {
  if (byte > ReasoningEffort::Max) return std::nullopt;
  return ReasoningEffort(static_cast<ReasoningEffort::Value>(byte));
}

// The model list of the child's provider, on the blocking pool.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<dovek_core::gateway::models::Model>, dovek_core::DovekError>>
fetch(dovek_async::Runtime& rt, dovek_config::Config config, std::string token) {
  // The job owns its configuration and token, so the pool's thread depends on nothing in the
  // caller.
  auto job = [config = std::move(config), token = std::move(token)] {
    return dovek_core::gateway::models::fetch_models(config, token);
  };
  co_return co_await dovek_async::run_blocking(rt.blocking_executor(), std::move(job));
}

bool is_token_expired(const dovek_core::DovekError& e) { return e.is<dovek_core::DovekError::TokenExpired>(); }

}  // namespace

// The hint is a token the caller has seen refused, handed on to the provider as stale. The stage
// is held as a bare pointer across the wait, so it must outlive the call; the callers here pass
// literals.
dovek_async::Async<std::expected<credentials::AccessCredential, std::string>> authenticate(
    std::shared_ptr<const credentials::CredentialProvider> provider, std::string expected_account,
    std::optional<std::string> hint, const char* stage) {
  auto got = co_await provider->credential(std::move(hint));
  if (!got) co_return std::unexpected(startup_failure(stage, got.error().to_string()));
  // Without this test a login switched while the child is being made would let it run on another
  // account than its root's.
  if (got->account != expected_account) co_return std::unexpected(startup_failure(stage, account_changed_text()));
  co_return std::move(*got);
}

// Example: one caller brings stale "T" and is waiting for its replacement. Another without a hint
// is handed "T", finds it equal to the pending hint and asks again with "T", so it gets "T2"
// instead of the refused token.
dovek_async::Async<std::expected<credentials::AccessCredential, Error>> ChildCredentials::credential(
    std::optional<std::string> stale) const {
  const bool hinted = stale.has_value();
  // Published before the wait, so a caller arriving meanwhile can see it. It is a copy because
  // stale is moved from on the next line.
  if (stale) pending_hint_.store(std::make_shared<const std::string>(*stale));
  auto got = co_await inner_->credential(std::move(stale));
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::string account = got->account;
  // Loaded after the wait on purpose: a hint published while this caller was waiting counts too.
  auto pending = pending_hint_.load();
  // The token another caller of this child is refreshing: refresh as well rather than use it.
  if (pending && !hinted && got->token == *pending) {
    // A caller that brought a hint does not come here, having already asked for a refresh. The
    // second answer must name the same account as the first.
    auto again = co_await inner_->credential(*pending);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (again->account != account)
      co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::account_changed()));
    got = std::move(again);
  }
  // Reached only when the provider succeeded. After a failed request the hint stays, so a later
  // caller handed the same token still asks for a new one.
  pending_hint_.store(nullptr);
  // Blank counts as missing: a token of two spaces is refused just as an empty one is.
  if (dovek_text::trim_white_space(got->token).empty() || dovek_text::trim_white_space(got->account).empty())
    co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::stable_identity_missing()));
  co_return std::move(*got);
}

dovek_async::Async<std::expected<void, Error>> ChildCredentials::drain() const { co_return co_await inner_->drain(); }

// The task goes in as given, line breaks included. The agent id completes the child's address:
// "agent_1" becomes /root/agent_1.
std::string delegated_task_prompt(std::string_view task, const std::filesystem::path& root_workspace,
                                  const std::filesystem::path& workdir, std::string_view agent_id) {
  std::string out = "Delegated task:\n";
  out += task;
  // The paths as text: a name that is not UTF-8 would make the message, and the transcript line
  // that keeps it, something no JSON reader takes.
  out += "\n\nTrusted workspace boundary:\n- Root workspace: " + dovek_fs::path::path_to_text(root_workspace) +
         "\n- Child workdir: " + dovek_fs::path::path_to_text(workdir) +
         "\n- Keep work scoped to the root workspace.\n- This process has the user's OS-level file and service "
         "access.\n\nLocal agent communication:\n- Your address is /root/" +
         std::string(agent_id) +
         ".\n- The parent address is /root.\n- You may use send_message, wait_agent, and list_agents to "
         "communicate.\n- You cannot spawn, restart, or interrupt agents.\n- send_message is asynchronous; use "
         "wait_agent when you need a response before finishing.";
  return out;
}

ChatAgentWorkerFactory::ChatAgentWorkerFactory(FactoryParts parts) : parts_(std::move(parts)) {}
ChatAgentWorkerFactory::~ChatAgentWorkerFactory() = default;

// Takes its arguments by value because the coroutine may outlast the caller's copies; the job in
// turn owns what it reads on the pool's thread.
dovek_async::Async<std::expected<std::filesystem::path, std::string>> ChatAgentWorkerFactory::canonical_workdir(
    RootContext context, SpawnAgentArgs request) {
  std::optional<std::filesystem::path> home;
  // Without an environment the home folder stays unset, and resolve_child_workdir is told so.
  if (parts_.environment) home = parts_.environment->home();
  // Named, not a temporary of the co_await: GCC 12 destroys those twice.
  auto resolve = [workspace = context.workspace, request = std::move(request), home = std::move(home)] {
    return resolve_child_workdir(workspace, request, home);
  };
  co_return co_await dovek_async::run_blocking(parts_.runtime->blocking_executor(), std::move(resolve));
}

// Takes references, so the caller must keep both alive until the result is in; create does, as it
// awaits the call directly.
dovek_async::Async<std::expected<void, std::string>> ChatAgentWorkerFactory::validate_model(const RootContext& root,
                                                                                            const std::string& model) {
  std::vector<std::string> ids;
  auto config = child_config(parts_.config, root);
  if (root.model_provider == kVelmoraProvider) {
    // Held across the fetch: children of one account fetch the catalogue once.
    auto guard = co_await catalog_lock_.lock();
    // One list is kept, tagged with its account. A root on another account misses it, and its list
    // then replaces the old one.
    if (catalog_ && catalog_->account == root.account_id) {
      ids = catalog_->models;
    } else {
      auto token = co_await authenticate(parts_.credentials, root.account_id, std::nullopt, "model validation");
      if (!token) co_return std::unexpected(std::move(token.error()));
      auto listed = co_await fetch(*parts_.runtime, config, token->token);
      // An expired token gets one more try, with the refused token as the hint so that the
      // provider renews it. A second expiry is reported like other listing failures.
      if (!listed && is_token_expired(listed.error())) {
        auto renewed = co_await authenticate(parts_.credentials, root.account_id, token->token, "model validation");
        if (!renewed) co_return std::unexpected(std::move(renewed.error()));
        listed = co_await fetch(*parts_.runtime, config, renewed->token);
      }
      if (!listed) co_return std::unexpected(startup_failure("model validation", listed.error().to_string()));
      Catalog c{root.account_id, {}};
      for (const auto& m : *listed) c.models.push_back(m.id);
      // Copied before the models are moved into ids; the other order would store an empty list and
      // refuse each later model.
      catalog_ = c;
      ids = std::move(c.models);
    }
  } else {
    // These lists are not kept, so each check fetches anew, and the catalogue lock is not taken.
    std::string no_token;
    auto listed = co_await fetch(*parts_.runtime, config, std::move(no_token));
    if (!listed) co_return std::unexpected(startup_failure("model validation", listed.error().to_string()));
    for (const auto& m : *listed) ids.push_back(m.id);
  }
  // The id has to match exactly; no alias or prefix is tried.
  if (std::find(ids.begin(), ids.end(), model) == ids.end())
    co_return std::unexpected("child model `" + model + "` is not present in the live model catalog");
  co_return std::expected<void, std::string>{};
}

// Runs its steps in order and returns at the first failure, so a worker exists only when all have
// succeeded. Refusals of the folder or of an unlisted model come back in their own words; the
// startup steps go through startup_failure.
dovek_async::Async<std::expected<std::unique_ptr<AgentWorker>, std::string>> ChatAgentWorkerFactory::create(
    ChildSpec spec) {
  // References into spec, which lives in this coroutine's frame and therefore stays valid across
  // the waits.
  const RootContext& root = spec.context;
  const SpawnAgentArgs& request = spec.request;
  // 1. The folder, once more.
  auto workdir = co_await canonical_workdir(root, request);
  if (!workdir) co_return std::unexpected(std::move(workdir.error()));
  // 2. The requested model must be one the gateway lists.
  if (request.model)
    if (auto valid = co_await validate_model(root, *request.model); !valid)
      co_return std::unexpected(std::move(valid.error()));
  // 3. The root's token, on the root's account.
  std::string token;
  if (root.model_provider == kVelmoraProvider) {
    auto got = co_await authenticate(parts_.credentials, root.account_id, std::nullopt, "authentication");
    if (!got) co_return std::unexpected(std::move(got.error()));
    token = std::move(got->token);
  }
  // 4-5. Model and effort.
  const std::string model = request.model.value_or(root.model);
  // A forced effort wins over both the request and the root, and spares the listing below.
  std::optional<ReasoningEffort> effort = dovek_core::session::side_setup::forced_effort(model);
  // The request's effort comes first, then the root's; with neither, no effort is set.
  const auto asked = request.reasoning_effort ? request.reasoning_effort : effort_of(root.reasoning_effort);
  if (!effort && asked) {
    effort = asked;
    auto listed = co_await fetch(*parts_.runtime, child_config(parts_.config, root), token);
    // A failed listing does not stop the child: the asked effort is kept unchecked, as it is for a
    // model the list lacks.
    if (listed) {
      auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& m) { return m.id == model; });
      if (it != listed->end()) {
        auto supports = [&](std::string_view name) {
          return std::find(it->reasoning_levels.begin(), it->reasoning_levels.end(), name) !=
                 it->reasoning_levels.end();
        };
        // Falls back to the model's default, if its levels include that, and otherwise to no
        // effort. With levels low and medium, asking for high gives medium when that is the
        // default, and nothing when the default is unknown or not among the levels.
        if (!supports(asked->name())) {
          effort.reset();
          if (it->default_reasoning_effort)
            if (auto d = ReasoningEffort::from_str(*it->default_reasoning_effort); d && supports(d->name()))
              effort = *d;
        }
      }
    }
  }
  // 6-7. The session and its settings.
  auto config = child_config(parts_.config, root);
  auto created = ChatSession::create(config, token);
  if (!created) co_return std::unexpected(startup_failure("session initialization", created.error().to_string()));
  ChatSession session = std::move(*created);
  // Needed even for the root's own model, since child_config carries over the provider but not the
  // model.
  if (auto switched = session.switch_model(model); !switched)
    co_return std::unexpected(startup_failure("session initialization", switched.error().message()));
  session.account_id = root.account_id;
  session.set_effort(effort);
  session.plan_mode = root.plan_mode;
  // The byte is checked before the cast; one above UltraFast leaves the session's own mode in
  // place.
  if (root.speed <= dovek_config::model_options::Speed::UltraFast)
    session.serving_mode = static_cast<dovek_config::model_options::Speed::Value>(root.speed);
  session.system_supplement = parts_.extra_instructions;
  // Decided once, so the memory block here and the memory runtime further down agree even if the
  // root's switch is turned meanwhile.
  const bool memory_on = parts_.memory && parts_.memory->use_memories();
  if (memory_on) {
    // The job shares ownership of the memory, which keeps its store alive while the pool reads it.
    auto rendering = dovek_async::run_blocking(parts_.runtime->blocking_executor(), [memory = parts_.memory] {
      return dovek_memory::recall::render_memory_context(memory->store());
    });
    session.memory_context = co_await std::move(rendering);
  }
  // 8. The child's own context blocks, for its folder.
  dovek_runtime::context::CollectOptions collect;
  // A bare pointer into the factory's parts, so the factory must outlive this wait.
  collect.environment.env = parts_.environment.get();
  collect.workspace_trusted = parts_.workspace_trusted;
  auto blocks = co_await dovek_runtime::context::collect_blocking(parts_.runtime->blocking_executor(),
                                                                  parts_.paths->root(), config, *workdir, collect);
  if (!blocks) co_return std::unexpected(startup_failure("project instruction discovery", blocks.error().to_string()));
  std::move(*blocks).apply(session);
  // 9. Its transcript under the root's.
  if (root.persist_transcripts) {
    // The child's id stands in for a missing task name. Without persistence this is skipped, and
    // run_turn then has no recency to advance.
    auto writer = dovek_session_store::writer::SessionWriter::create_subagent_for_model_target(
        *parts_.paths, session.provider_name, model, *workdir, root.session_id, spec.id.str(),
        request.task_name.value_or(spec.id.str()));
    if (!writer) co_return std::unexpected(startup_failure("transcript initialization", writer.error().message()));
    writer->set_unattended(parts_.unattended);
    session.writer = std::move(*writer);
  }
  // 10-13. Shell processes, credentials, the root folder, memory.
  auto shells = dovek_tools::shell_process::ShellProcessManager::for_session(root.session_id);
  if (parts_.environment) shells->set_base_environment(parts_.environment->variables());
  // One wrapper per child: the pending hint is shared by the callers inside this child and not
  // with its siblings.
  auto child_credentials = std::make_shared<const ChildCredentials>(parts_.credentials);
  // Links are resolved here, so the prompt names the real root folder beside the resolved workdir.
  auto resolving = dovek_async::run_blocking(parts_.runtime->blocking_executor(), [workspace = root.workspace] {
    return dovek_fs::file::real_path(workspace);
  });
  auto root_workspace = co_await std::move(resolving);
  if (!root_workspace)
    co_return std::unexpected(startup_failure("workspace initialization", root_workspace.error().message()));
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;
  // Stays null when memory is off, and the tools are then built without it.
  if (memory_on) memory = child_memory(*parts_.paths, *workdir);
  // 14. Canvases of its own, none yet.
  auto canvases = std::make_shared<dovek_tools::canvas::CanvasManager>(std::nullopt, shells);
  // 15. The worker, its tools acting as the child.
  auto agents = std::make_shared<const coordinator::ScopedAgentRuntime>(spec.runtime);
  // Moves the session and the folder in last, after the steps above have finished reading them.
  co_return std::make_unique<ChatAgentWorker>(ChatAgentWorker::Parts{.session = std::move(session),
                                                                     .agent_id = spec.id.str(),
                                                                     .account = root.account_id,
                                                                     .root_workspace = std::move(*root_workspace),
                                                                     .workdir = std::move(*workdir),
                                                                     .credentials = std::move(child_credentials),
                                                                     .tools = parts_.tools,
                                                                     .agents = std::move(agents),
                                                                     .shells = std::move(shells),
                                                                     .canvases = std::move(canvases),
                                                                     .memory = std::move(memory),
                                                                     .runtime = parts_.runtime});
}

// Names only the recall switch; the others keep the policy's defaults, so a changed default there
// would reach the children too.
std::shared_ptr<dovek_memory::runtime::MemoryRuntime> child_memory(const dovek_config::paths::Paths& paths,
                                                                   const std::filesystem::path& workdir) {
  return dovek_memory::runtime::MemoryRuntime::new_with_policy({.use_memories = true}, paths, workdir);
}

// Drains the shared provider directly; the children's wrappers would only forward to the same one.
dovek_async::Async<std::expected<void, std::string>> ChatAgentWorkerFactory::shutdown() {
  auto drained = co_await parts_.credentials->drain();
  if (!drained) co_return std::unexpected(drained.error().to_string());
  co_return std::expected<void, std::string>{};
}

}  // namespace dovek_runtime::subagents::runner
