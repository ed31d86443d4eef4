#include "dovek-app-server/api/session_loading.h"

#include <exception>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "cron/store.h"
#include "desktop/services.h"
#include "dovek-app-server/agents/local_agents.h"
#include "dovek-app-server/agents/session_agents.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/interactive_start.h"
#include "dovek-app-server/api/session_services.h"
#include "dovek-app-server/api/turn_host.h"
#include "dovek-app-server/api/warm.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/cloud_tasks.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/tools.h"
#include "dovek-app-server/tooling/tool_set.h"
#include "dovek-app-server/user_input.h"
#include "dovek-app-server/visuals.h"
#include "dovek-runtime/automations/cron.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/conversation_context.h"
#include "dovek-runtime/error.h"
#include "dovek-runtime/mcp.h"
#include "dovek-runtime/plugins/management/service.h"
#include "dovek-runtime/root_messaging/root_messaging.h"
#include "dovek-runtime/tools.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "session-store/read/snapshot.h"

namespace dovek_app_server::api::session_loading {

namespace v1 = dovek_protocol::v1;

namespace {

v1::Error internal(std::string text) { return v1::Error{v1::ErrorCode::Internal, std::move(text)}; }

// The turn ids of the saved transcript; none before its first write.
[[nodiscard]] std::expected<std::set<std::string>, std::string> read_turn_ids(const std::filesystem::path& path,
                                                                              const std::string& session_id,
                                                                              const std::string& account) {
  if (!dovek_fs::file::status(path)) return std::set<std::string>();
  auto ids = dovek_session_store::read::snapshot::turn_ids(path, session_id, account);
  if (!ids) return std::unexpected(ids.error().message());
  return std::move(*ids);
}

}  // namespace

std::expected<SessionIdentity, v1::Error> session_identity(const dovek_core::session::ChatSession& session) {
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::unexpected(v1::Error{v1::ErrorCode::Internal, std::move(id.error().message)});
  SessionIdentity identity{.thread_id = id->to_string(), .session_id = {}};
  const bool saved = !session.side_boundary && session.writer;
  identity.session_id = saved ? session.writer->session_id() : identity.thread_id;
  return identity;
}

dovek_runtime::skills::SkillPaths skill_paths(const AppServer& app, const std::filesystem::path& cwd) {
  if (cwd.empty()) return {.root = app.paths().root(), .project_dirs = {}};
  return session_services::trusted_skill_paths(app.origin().host_kind, app.paths().root(), *app.shared_config(), cwd);
}

void apply_project(dovek_core::session::ChatSession& session, const std::optional<ProjectSnapshot>& project) {
  if (project) {
    std::string text = session.system_supplement.value_or("");
    if (!text.empty()) text += "\n\n";
    text += project->block;
    session.system_supplement = std::move(text);
  }
  if (auto* tracker = dovek_runtime::context::nested_tracker_of(session))
    tracker->set_project_roots(project ? project->instruction_roots : std::vector<std::filesystem::path>{});
}

namespace {

// The session's subagents: children inherit its context and its extra instructions, report to its
// viewers and get the native tools in their own folder, acting as themselves, behind the session's
// prompter; while the session asks before changes (its asking flag, set at each of its turns), a
// child made then asks too.
void start_agents(const AppServer& app, const live::LiveSession& session, dovek_runtime::subagents::RootContext root,
                  std::optional<std::string> extra_instructions,
                  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approver, bool trusted,
                  tooling::SessionMcp mcp, live::SessionParts& parts) {
  auto asking = std::make_shared<std::atomic<bool>>(false);
  dovek_runtime::subagents::runner::FactoryParts factory;
  factory.config = *app.shared_config();
  factory.extra_instructions = std::move(extra_instructions);
  factory.paths = app.paths();
  factory.credentials = app.credential_provider();
  factory.memory = parts.services.memory;
  factory.unattended = session.unattended();
  factory.runtime = app.origin().runtime;
  factory.environment = parts.environment;
  factory.workspace_trusted = trusted;
  factory.tools = [paths = app.paths(), config = app.shared_config(), pool = app.blocking(), env = parts.environment,
                   credentials = app.credential_provider(), mcp = std::move(mcp), approver = std::move(approver),
                   asking, label = session.cwd().string(),
                   questions = std::shared_ptr<const dovek_tools::request_user_input::UserInputPrompter>(
                       session.shared_questions())](const dovek_runtime::subagents::runner::ChildToolContext& child)
      -> std::expected<std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>, std::string> {
    tooling::ChildInputs in{.paths = paths,
                            .config = *config,
                            .services = {},
                            .prompter = approver,
                            .account = std::nullopt,
                            .environment = env,
                            .mcp = mcp,
                            .asking_label = std::nullopt,
                            .blocking = pool};
    auto& ctx = in.services.context;
    ctx.workspace_root = child.workdir;
    // The pages a child opens are kept under its own id.
    ctx.web_context = child.agent_id;
    ctx.blocking = [pool](std::function<void()> f) { dovek_async::post(pool, std::move(f)); };
    ctx.cancel = child.turn;
    ctx.user_input = questions;
    ctx.shell_processes = child.shell_processes;
    ctx.canvas_manager = child.canvases;
    ctx.memory = child.memory;
    ctx.agents = child.agents;
    // A child acts as its own account on the parent's sign-in; a keyless one has none.
    if (!child.account.starts_with("local:")) in.account = tooling::SessionAccount{child.account, credentials};
    if (asking->load(std::memory_order_acquire)) in.asking_label = label;
    auto dispatch = tooling::child_dispatcher(std::move(in));
    if (!dispatch) return std::unexpected(dispatch.error().to_string());
    return std::move(*dispatch);
  };
  auto reports = std::make_shared<agents::Reports>(session.thread_id(), session.subscribers(), session.loop().loop());
  auto started =
      agents::start(session.session_id(), std::move(root), std::move(reports), std::move(factory), std::move(asking));
  parts.services.agents = std::move(started.tools);
  parts.services.session_agents = std::move(started.session);
}

}  // namespace

dovek_async::Async<std::expected<std::shared_ptr<live::LiveSession>, v1::Error>> load_session(SessionLoad load) {
  const bool side = load.session.side_boundary.has_value();
  const std::shared_ptr<AppServer>& app = load.server;
  auto environment = std::make_shared<const dovek_env::Environment>(dovek_env::Environment::capture());
  bool trusted = false;
  std::vector<std::filesystem::path> project_skill_dirs;
  // The folder's instructions and environment block, then the project context, then the skills
  // block, which add to them.
  if (app) {
    auto trusting = dovek_async::run_blocking(app->blocking(), [app, cwd = load.cwd] {
      auto ws = app->workspace();
      return ws && ws->admits(cwd);
    });
    dovek_runtime::context::CollectOptions options;
    options.environment.env = environment.get();
    trusted = co_await std::move(trusting);
    options.workspace_trusted = trusted;
    auto collecting = dovek_runtime::context::collect_blocking(app->blocking(), app->paths().root(),
                                                               *app->shared_config(), load.cwd, std::move(options));
    auto blocks = co_await std::move(collecting);
    if (!blocks) co_return std::unexpected(internal(blocks.error().to_string()));
    std::move(*blocks).apply(load.session);
    load.session.set_graphical_client(app->presentation());
    std::optional<ProjectSnapshot> project;
    if (load.project) {
      auto resolving =
          dovek_async::run_blocking(app->blocking(), [lookup = load.project, cwd = load.cwd] { return lookup(cwd); });
      std::expected<std::optional<ProjectSnapshot>, std::string> resolved;
      try {
        resolved = co_await std::move(resolving);
      } catch (const std::exception&) {
        // The lookup itself broke down: the runtime's sentence for an internal failure, not the
        // fault's own text.
        resolved = std::unexpected(std::string(dovek_runtime::kDefaultPersonSentence));
      }
      if (!resolved) co_return std::unexpected(internal(std::move(resolved.error())));
      project = std::move(*resolved);
    }
    apply_project(load.session, project);
    auto config = app->shared_config();
    const bool interactive = app->interactive() && !side;
    // The skill folders are found once, with the folder's look-ups and its trust, for the block
    // and for the tools' skill roots.
    auto discovering = dovek_async::run_blocking(app->blocking(), [app, cwd = load.cwd, config, interactive] {
      auto paths = skill_paths(*app, cwd);
      auto block = dovek_runtime::skills::session_skills_block(paths, *config, interactive);
      return std::pair(std::move(block), std::move(paths.project_dirs));
    });
    auto discovered = co_await std::move(discovering);
    dovek_runtime::skills::add_skills_block(load.session, std::move(discovered.first));
    project_skill_dirs = std::move(discovered.second);
    // The warm-up takes the request prefix as the context above left it.
    if (!load.warm_up && !side) {
      dovek_async::Executor executor = co_await dovek_async::current_executor();
      if (app->origin().runtime) executor = app->origin().runtime->executor();
      load.warm_up = warm::prepare(*app, load.session, load.account, std::move(executor));
    }
  }

  // A root session's children inherit this context and its extra instructions. Without it (no
  // transcript, no account) the session's agents cannot start, and the session does not load.
  std::optional<std::expected<dovek_runtime::subagents::RootContext, dovek_runtime::Error>> root;
  std::optional<std::string> child_instructions;
  if (!side && app && app->origin().runtime && !load.services) {
    root = dovek_runtime::subagents::root_context(load.session, load.cwd);
    child_instructions = load.session.system_supplement;
  }
  auto drawn = session_identity(load.session);
  if (!drawn) co_return std::unexpected(drawn.error());
  live::Identity identity{.thread_id = std::move(drawn->thread_id),
                          .session_id = std::move(drawn->session_id),
                          .account_id = std::move(load.account),
                          .cwd = std::move(load.cwd)};
  // The saved turns' ids are used input ids: an input may never take the id of an earlier turn.
  std::set<std::string> used;
  if (!side && load.session.writer && app) {
    auto reading = dovek_async::run_blocking(
        app->blocking(), [path = load.session.writer->path(), id = identity.session_id, account = identity.account_id] {
          return read_turn_ids(path, id, account);
        });
    std::expected<std::set<std::string>, std::string> ids;
    try {
      ids = co_await std::move(reading);
    } catch (const std::exception& e) {
      ids = std::unexpected(std::string(e.what()));
    }
    // Without them a new input could take the id of a saved turn: such a transcript is not loaded.
    if (!ids) co_return std::unexpected(internal(std::move(ids.error())));
    used = std::move(*ids);
  }
  auto session = std::make_shared<live::LiveSession>(
      std::move(load.session), std::move(identity), side, load.unattended, std::move(used),
      backend::SessionLoop::next_of(app ? app->origin().runtime : nullptr));
  if (!app) co_return session;

  // The session joins the machine's root agents before its tools are made, which carry its
  // messenger; a session held by another process loads nowhere else.
  std::optional<interactive_start::Started> messaging;
  if (!side && app->origin().root_agents && app->hub() && app->origin().runtime) {
    auto locking = session->conversation_hold().hold();
    auto held = co_await std::move(locking);
    auto& chat = session->chat(held);
    // An unsaved conversation has no place among the root agents.
    if (chat.writer) {
      auto starting = dovek_async::run_blocking(app->blocking(), [&] {
        return interactive_start::start(app->origin().root_agents.get(), chat, session->cwd(),
                                        app->origin().runtime->executor(), app->blocking());
      });
      auto started = co_await std::move(starting);
      if (!started) co_return std::unexpected(std::move(started.error()));
      messaging = std::move(*started);
    }
  }
  // A load that fails after this stops the receiver before it answers.
  auto stop_messaging = [&messaging]() -> dovek_async::Async<void> {
    if (messaging && messaging->messaging) {
      auto joining = dovek_runtime::root_messaging::join_task(*messaging->messaging);
      (void)co_await std::move(joining);
    }
  };

  // After the agents have started, a failed load stops them before it stops the receiver.
  auto stop_started =
      [&stop_messaging](std::shared_ptr<const agents::SessionAgents> agents) -> dovek_async::Async<void> {
    if (agents) {
      auto stopping = agents->stop();
      co_await std::move(stopping);
    }
    auto joining = stop_messaging();
    co_await std::move(joining);
  };
  live::SessionParts parts;
  // The session keeps the plugin organization of the client that loads it.
  parts.config = app->sessions_config();
  parts.paths = app->paths();
  parts.credentials = app->credential_provider();
  parts.environment = std::move(environment);
  parts.blocking = std::make_shared<const dovek_async::Executor>(app->blocking());
  parts.services.shells = dovek_tools::shell_process::ShellProcessManager::for_session(session->session_id());
  auto started = load.services ? load.services(parts.services)
                               : session_services::start({.app = *app,
                                                          .session_id = session->session_id(),
                                                          .thread_id = session->thread_id(),
                                                          .cwd = session->cwd(),
                                                          .account = session->account_id(),
                                                          .side = side},
                                                         parts.services);
  if (!started) {
    auto stopping = stop_messaging();
    co_await std::move(stopping);
    co_return std::unexpected(started.error());
  }
  // The session's own automations, kept in memory; a side conversation has none.
  auto cron = side ? nullptr : std::make_shared<dovek_cron::store::SessionCronStore>();
  // Without a memory runtime the conversation carries no memory block.
  if (!parts.services.memory) {
    auto trying = session->conversation_hold().try_hold();
    if (auto held = co_await std::move(trying)) session->chat(*held).memory_context.reset();
  }

  // Tools, agents and cloud tasks ask the unattended prompter of an unattended session; the
  // session itself keeps the remote one for what it shows its viewers.
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approver =
      dovek_tools::approval::UnattendedPrompter::resolve(
          session->unattended(),
          std::shared_ptr<const dovek_tools::approval::ApprovalPrompter>(session->shared_approvals()));
  std::optional<tooling::SessionAccount> account;
  if (!session->account_id().starts_with("local:"))
    account = tooling::SessionAccount{session->account_id(), app->credential_provider()};
  // Children's tools reach the session's MCP servers as they stand when each child is made.
  auto mcp = tooling::SessionMcp::pending(app->paths(), session->session_id(), account, session->loop().loop());
  if (root) {
    if (!*root) {
      auto stopping = stop_messaging();
      co_await std::move(stopping);
      co_return std::unexpected(internal(root->error().to_string()));
    }
    start_agents(*app, *session, std::move(**root), std::move(child_instructions), approver, trusted, mcp, parts);
  }
  // The cloud tasks come before the tools: the main session's megaplan, cloud_task and megareview
  // start their runs through them. Side conversations have none.
  const bool own_work = app->hub() && app->origin().runtime;
  std::optional<live::cloud_tasks::SessionCloudTasks> cloud;
  if (own_work && !side)
    cloud = session_services::cloud_tasks(*app, session->cwd(), session->account_id(), session->session_id(), approver,
                                          session->loop().executor_or(app->origin().runtime->executor()));
  if (load.fixed_tools) {
    parts.fixed_tools = std::move(load.fixed_tools);
  } else {
    dovek_runtime::tools::NativeToolServices services;
    services.make_toolchain = app->origin().toolchain;
    auto& ctx = services.context;
    ctx.workspace_root = session->cwd();
    ctx.skills.roots = std::move(project_skill_dirs);
    // The search service keeps the pages a session opens under its id.
    ctx.web_context = session->session_id();
    auto pool = app->blocking();
    ctx.blocking = [pool](std::function<void()> f) { dovek_async::post(pool, std::move(f)); };
    ctx.user_input =
        std::shared_ptr<const dovek_tools::request_user_input::UserInputPrompter>(session->shared_questions());
    if (account)
      ctx.plugins = dovek_runtime::plugins::management::for_session(parts.config, account->credentials, approver,
                                                                    /*shows_prompts=*/true, pool);
    ctx.shell_processes = parts.services.shells;
    parts.services.canvas = std::make_shared<dovek_tools::canvas::CanvasManager>(std::nullopt, parts.services.shells);
    parts.services.canvas->set_chat_id(session->session_id());
    // A signed-in session makes and reopens its visuals in the account's library; the host's
    // canvas handoff forgets a canvas whose preview the session stops.
    if (account && app->origin().visuals) {
      auto finding_library = app->find_visual_library(session->account_id());
      if (auto library = co_await std::move(finding_library))
        parts.services.canvas->set_library((*library)->canvas_library());
    }
    if (const auto& handoff = app->hub()->handoff())
      parts.services.canvas->set_recovery_cancellation(std::make_shared<canvas_recovery::Cancellation>(
          handoff, app->paths(), session->session_id(), session->account_id()));
    ctx.canvas_manager = parts.services.canvas;
    ctx.memory = parts.services.memory;
    ctx.agents = parts.services.agents;
    if (messaging) ctx.root_messenger = messaging->messaging;
    ctx.cron_store = cron;
    if (cloud && cloud->runtime) {
      ctx.remote_runs = cloud->runtime->remote_runs();
      ctx.reviews = cloud->runtime->reviews();
    }
    ctx.automation_enabled = !side;
    ctx.automation_flags[dovek_tools::registry::kHasTuiSession] = !side && app->interactive();
    // A computer-use evaluation's sessions have only the computer-use tools.
    services.computer_eval = app->origin().computer_eval;
    // Computer use asks the session's prompter as the unattended choice left it: a remote
    // caller's session never runs it unasked.
    tooling::DesktopMaker make_desktop = [root = app->paths().root(), approver,
                                          blocking = std::make_shared<const dovek_async::Executor>(pool)] {
      return std::shared_ptr<const dovek_desktop::DesktopServices>(
          dovek_desktop::DesktopServices::for_runtime(root, /*enabled=*/true, approver, blocking));
    };
    tooling::DispatcherInputs inputs{.paths = app->paths(),
                                     .config = *parts.config,
                                     .services = std::move(services),
                                     .prompter = approver,
                                     .account = std::move(account),
                                     .environment = parts.environment,
                                     .mcp = std::move(mcp),
                                     .routing = {},
                                     .make_desktop = std::move(make_desktop)};
    dovek_async::Executor executor = co_await dovek_async::current_executor();
    if (app->origin().runtime) executor = app->origin().runtime->executor();
    auto building = dovek_async::run_blocking(app->blocking(), [inputs = std::move(inputs), executor]() mutable {
      return tooling::build_dispatcher(std::move(inputs), executor);
    });
    auto built = co_await std::move(building);
    if (!built) {
      auto stopping = stop_started(parts.services.session_agents);
      co_await std::move(stopping);
      co_return std::unexpected(internal(built.error().to_string()));
    }
    parts.reloader = std::move(built->reloader);
    parts.services.desktop = parts.reloader->current().desktop;
  }
  session->equip(std::move(parts));

  auto restoring = session->restore_dovek_permissions(app->blocking());
  if (auto restored = co_await std::move(restoring); !restored) {
    auto stopping = stop_started(session->parts().services.session_agents);
    co_await std::move(stopping);
    co_return std::unexpected(restored.error());
  }
  live::tools::discover_mcp(session, std::move(load.warm_up));
  // The session's own work passes the hub's stopping gate; its sources are plugged in here.
  if (own_work) {
    live::OwnWorkSources sources;
    if (messaging) {
      sources.peer_inbox = messaging->receiver;
      sources.root_messaging = messaging->messaging;
    }
    if (cron) {
      std::optional<int32_t> offset;
      if (auto o = dovek_runtime::context::SystemRuntime().local_offset()) offset = o->total_seconds();
      sources.automations = std::make_shared<dovek_runtime::automations::CronAutomations>(
          app->paths(), session->cwd(), cron, dovek_tools::registry::LocalOffset::from_seconds(offset).total_seconds());
    }
    sources.cloud_tasks = std::move(cloud);
    sources.gate = [weak = std::weak_ptr<const hub::SessionHub>(app->hub())] {
      auto hub = weak.lock();
      return hub ? hub->try_admit() : std::nullopt;
    };
    live::LiveSession::start_own_work(session, std::move(sources), turn_host(*app));
  }
  co_return session;
}

}  // namespace dovek_app_server::api::session_loading
