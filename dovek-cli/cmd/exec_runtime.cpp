#include "dovek-cli/cmd/exec_runtime.h"

#include <optional>
#include <stop_token>

#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"
#include "config/config.h"
#include "config/paths.h"
#include "cron/store.h"
#include "desktop/services.h"
#include "dovek-cli/cmd/mcp_notice.h"
#include "dovek-cli/cmd/registry_build.h"
#include "dovek-cli/local_offset.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/conversation_context.h"
#include "dovek-runtime/mcp.h"
#include "dovek-runtime/plugins/management/service.h"
#include "dovek-runtime/subagents/coordinator/local_runtime.h"
#include "dovek-runtime/subagents/runner.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/user_input_prompters.h"
#include "dovek-tools/workspace/canvas/library.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "env/environment.h"
#include "execution-contracts/cancel_asio.h"
#include "formats/uuid.h"
#include "http/client.h"
#include "log/log.h"
#include "memory/recall.h"
#include "memory/runtime.h"

namespace velmora::cmd::exec {

namespace {

using dovek_tools::registry::ToolContext;

// The tools of one child's turn: the native tools in the child's folder, acting as the child,
// beside the run's MCP servers, behind the run's prompters.
dovek_runtime::subagents::runner::ToolBuilder child_tools(
    const AssembleInputs& in, std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals,
    std::shared_ptr<const dovek_tools::request_user_input::UserInputPrompter> user_input,
    std::shared_ptr<std::shared_ptr<const dovek_mcp::manager::McpManager>> mcp) {
  std::shared_ptr<const dovek_env::Environment> env;
  if (in.env) env = std::make_shared<const dovek_env::Environment>(*in.env);
  return [account = in.account, credentials = in.credentials, paths = in.paths, config = in.config,
          pool = in.runtime->blocking_executor(), env, approvals, user_input,
          mcp](const dovek_runtime::subagents::runner::ChildToolContext& child)
             -> std::expected<std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch>, std::string> {
    registry_build::RegistryInputs reg;
    reg.credential = registry_build::RunCredential{credentials, account};
    reg.config = config;
    reg.paths = paths;
    reg.environment = env;
    ToolContext& ctx = reg.services.context;
    ctx.workspace_root = child.workdir;
    if (env) {
      ctx.environment = env;
      ctx.home = env->home();
    }
    ctx.blocking = [pool](std::function<void()> f) { dovek_async::post(pool, std::move(f)); };
    ctx.state_root = paths->root();
    ctx.local_offset = dovek_tools::registry::LocalOffset::from_seconds(velmora::local_offset::get());
    ctx.cancel = child.turn;
    ctx.user_input = user_input;
    ctx.shell_processes = child.shell_processes;
    ctx.canvas_manager = child.canvases;
    ctx.memory = child.memory;
    ctx.agents = child.agents;
    auto registry = registry_build::build_tool_registry(std::move(reg));
    if (!registry) return std::unexpected(registry.error().to_string());
    return dovek_runtime::mcp::build_composite_dispatch(std::move(*registry), *mcp, approvals, config->integrations);
  };
}

std::shared_ptr<dovek_runtime::subagents::coordinator::LocalAgentRuntime> start_agents(
    const AssembleInputs& in, const dovek_core::session::ChatSession& session,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals,
    std::shared_ptr<const dovek_tools::request_user_input::UserInputPrompter> user_input,
    std::shared_ptr<std::shared_ptr<const dovek_mcp::manager::McpManager>> mcp) {
  auto root = dovek_runtime::subagents::root_context(session, in.cwd);
  // An ephemeral run has no transcript for its children's to live under: it has no agent tools.
  if (!root) return nullptr;
  dovek_runtime::subagents::runner::FactoryParts parts;
  parts.config = *in.config;
  parts.paths = *in.paths;
  parts.credentials = in.credentials;
  parts.memory = in.memory;
  parts.unattended = in.unattended;
  parts.runtime = in.runtime;
  if (in.env) parts.environment = std::make_shared<const dovek_env::Environment>(*in.env);
  parts.workspace_trusted = true;  // exec runs only in a trusted workspace
  // Children carry the run's extra instructions, as its own turn does.
  parts.extra_instructions = session.system_supplement;
  parts.tools = child_tools(in, std::move(approvals), std::move(user_input), std::move(mcp));
  auto factory = std::make_shared<dovek_runtime::subagents::runner::ChatAgentWorkerFactory>(std::move(parts));
  return dovek_runtime::subagents::coordinator::LocalAgentRuntime::start(
      in.runtime->executor(), std::move(*root), std::move(factory), [](const dovek_tools::agents::AgentSnapshot&) {},
      [] {});
}

}  // namespace

struct ContextCollection {
  // Stopped by the run's cancellation: a git that hangs is then killed rather than waited out.
  std::stop_source stop;
  dovek_async::Subscription on_cancel;
  std::optional<
      dovek_async::TaskHandle<std::expected<dovek_runtime::context::RuntimeContextBlocks, dovek_runtime::Error>>>
      task;
};

std::shared_ptr<ContextCollection> start_context_collection(const AssembleInputs& in) {
  auto collection = std::make_shared<ContextCollection>();
  collection->on_cancel = in.cancel.on_cancel([stop = collection->stop]() mutable { stop.request_stop(); });
  dovek_runtime::context::CollectOptions collect;
  collect.environment.env = in.env;
  collect.workspace_trusted = true;  // exec runs only in a trusted workspace
  collect.discover.git.stop = collection->stop.get_token();
  collection->task = dovek_async::spawn(
      in.runtime->executor(), dovek_runtime::context::collect_blocking(in.runtime->blocking_executor(),
                                                                       in.paths->root(), *in.config, in.cwd, collect));
  return collection;
}

void preload_libraries(dovek_async::Runtime& runtime) {
  // One job, in the order the run needs them: the loader runs one load at a time, so a library
  // asked for elsewhere while the HTTP chain (some thirty libraries) loads would wait for all of
  // it. The HTTP library, which the run waits for, comes first, then the crypto library's
  // generator.
  dovek_async::post(runtime.blocking_executor(), [] {
    (void)dovek_http::preload();
    (void)dovek_formats::Uuid::v4();
  });
}

// One task thread and two blocking threads: a one-shot run has one turn in flight, and every
// further thread costs its start, its stack and, while libraries load, the other processors'
// page-table flushes.
std::shared_ptr<dovek_async::Runtime> make_runtime() { return std::make_shared<dovek_async::Runtime>(1, 2); }

std::string with_exec_guidance(const std::optional<std::string>& instructions) {
  if (!instructions) return std::string(kExecAgentGuidance);
  return *instructions + "\n\n" + std::string(kExecAgentGuidance);
}

std::expected<ExecRuntime, velmora_program::CliError> assemble_runtime(const AssembleInputs& in,
                                                                       dovek_core::session::ChatSession& session) {
  ExecRuntime rt;
  auto id = run_identity(session);
  if (!id) return std::unexpected(id.error());
  rt.run_id = std::move(*id);

  // MCP servers of the configuration, started in the working folder; one notice per server the
  // user should know about, in the snapshot's order.
  dovek_runtime::mcp::McpHost host;
  if (in.env) host.environment = *in.env;
  host.blocking = std::make_shared<const dovek_async::Executor>(in.runtime->blocking_executor());
  dovek_runtime::mcp::ManagedAccount managed{in.account, in.credentials};
  // The discovery waits on the network; the native tools are built on this thread meanwhile. An
  // interrupt ends it, stopping the servers still starting (a server may take minutes to start):
  // the run then goes on without them, and its turn ends at once as cancelled.
  auto discovery = dovek_async::spawn(
      in.runtime->executor(), dovek_execution_contracts::cancel::with_cancel(
                                  in.cancel, dovek_runtime::mcp::discover_servers(
                                                 *in.paths, *in.config, in.cwd, std::move(managed), std::move(host))));
  auto collection = in.context ? in.context : start_context_collection(in);

  // The memory block is read from the memory files while the servers start; without recall the
  // turn carries none.
  std::optional<std::string> recalled;
  if (in.memory && in.memory->use_memories())
    recalled = dovek_memory::recall::render_memory_context(in.memory->store());
  set_memory_context(session, std::move(recalled));

  rt.shells = dovek_tools::shell_process::ShellProcessManager::for_session(rt.run_id);
  if (in.env) rt.shells->set_base_environment(in.env->variables());

  // Prompters: one gate orders approvals and questions.
  dovek_tools::approval::ApprovalGate gate;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> base =
      in.approvals ? in.approvals : std::make_shared<const dovek_tools::approval::StdinPrompter>();
  rt.approvals = std::make_shared<const dovek_tools::approval::SerializedApprovalPrompter>(
      dovek_tools::approval::UnattendedPrompter::resolve(in.unattended, std::move(base)), gate);
  rt.user_input = std::make_shared<const dovek_tools::request_user_input::SerializedUserInputPrompter>(
      std::make_shared<const dovek_tools::request_user_input::UnsupportedUserInputPrompter>(), gate);

  // Child agents: their runtime is the root of a saved session's; its tools reach it through the
  // tool context, and each child's tools are built for every turn of the child, behind the run's
  // prompters.
  auto child_mcp = std::make_shared<std::shared_ptr<const dovek_mcp::manager::McpManager>>();
  rt.agents = std::make_shared<LocalAgents>(start_agents(in, session, rt.approvals, rt.user_input, child_mcp));

  registry_build::RegistryInputs reg;
  reg.credential = registry_build::RunCredential{in.credentials, in.account};
  reg.config = in.config;
  reg.paths = in.paths;
  ToolContext& ctx = reg.services.context;
  ctx.workspace_root = in.cwd;
  ctx.skills.roots = in.skill_roots;
  if (in.env) {
    reg.environment = std::make_shared<const dovek_env::Environment>(*in.env);
    ctx.environment = reg.environment;
    ctx.home = in.env->home();
  }
  auto pool = in.runtime->blocking_executor();
  ctx.blocking = [pool](std::function<void()> f) { dovek_async::post(pool, std::move(f)); };
  ctx.state_root = in.paths->root();
  ctx.local_offset = dovek_tools::registry::LocalOffset::from_seconds(velmora::local_offset::get());
  ctx.cancel = in.cancel;
  ctx.user_input = rt.user_input;
  ctx.shell_processes = rt.shells;
  rt.canvas = std::make_shared<dovek_tools::canvas::CanvasManager>(std::nullopt, rt.shells);
  rt.canvas->set_chat_id(rt.run_id);
  // A signed-in run makes its visuals in the account's library; without one the canvas tool
  // says the Visuals folder is unavailable.
  if (in.credentials && in.env) {
    auto library = dovek_tools::canvas::library::Library::create(in.config->resolved_managed_agents_url(), in.account,
                                                                 in.paths->root(), *in.env);
    if (library) rt.canvas->set_library(std::move(*library));
    else
      dovek_log::warn("velmora::cmd::exec", "the visual library is unavailable",
                      {{"error", library.error().message()}});
  }
  ctx.canvas_manager = rt.canvas;
  ctx.memory = in.memory;
  ctx.agents = rt.agents->runtime();
  // The search service keeps the pages a run opens under its session.
  ctx.web_context = rt.run_id;
  if (in.credentials)
    ctx.plugins = dovek_runtime::plugins::management::for_session(
        std::make_shared<const dovek_config::Config>(*in.config), in.credentials, rt.approvals,
        /*shows_prompts=*/rt.user_input != nullptr, pool);
  // Durable automations only: a one-shot run has no terminal session to keep session-only ones.
  ctx.cron_store = std::make_shared<dovek_cron::store::SessionCronStore>();
  ctx.automation_enabled = true;
  // Computer use asks the run's prompter, as the unattended choice left it.
  reg.services.desktop = dovek_desktop::DesktopServices::for_runtime(
      in.paths->root(), in.config->computer.enabled, rt.approvals, std::make_shared<const dovek_async::Executor>(pool));
  auto registry = registry_build::build_tool_registry(std::move(reg));
  // Parsed once per program: done here, the dispatch's catalogue and the first request reuse it.
  if (registry) (void)(*registry)->definitions();

  auto discovered = discovery.wait();
  if (!discovered) {
    rt.mcp = std::make_shared<const dovek_mcp::manager::McpManager>();
  } else {
    auto& manager = *discovered;
    if (!manager) return std::unexpected(velmora_program::CliError(manager.error().to_string()));
    rt.mcp = std::move(*manager);
  }
  *child_mcp = rt.mcp;
  rt.notices = registry_build::mcp_auth_notices(*rt.mcp);

  auto blocks = collection->task->wait();
  if (!blocks) return std::unexpected(velmora_program::CliError(blocks.error().to_string()));
  std::optional<std::string> instructions = std::move(blocks->instructions);
  std::move(*blocks).apply(session);
  if (in.exec_guidance) set_context_blocks(session, with_exec_guidance(instructions));
  else set_context_blocks(session, std::move(instructions));

  if (!registry) {
    (void)finalize(rt, *in.runtime);
    return std::unexpected(velmora_program::CliError(registry.error().to_string()));
  }
  rt.dispatch =
      dovek_runtime::mcp::build_composite_dispatch(std::move(*registry), rt.mcp, rt.approvals, in.config->integrations);
  return rt;
}

std::expected<void, std::string> LocalAgents::shutdown(dovek_async::Runtime& async) {
  if (!runtime_) return {};
  return dovek_async::spawn(async.executor(), runtime_->shutdown(dovek_execution_contracts::cancel::CancelToken()))
      .wait();
}

std::expected<void, velmora_program::CliError> finalize(ExecRuntime& rt, dovek_async::Runtime& async,
                                                        std::string_view shells_stopped) {
  std::expected<void, velmora_program::CliError> result;
  if (rt.agents) {
    if (auto ok = rt.agents->shutdown(async); !ok) {
      dovek_log::warn("velmora::cmd::exec", "local agent runtime shutdown failed", {{"error", ok.error()}});
      result = std::unexpected(velmora_program::CliError("child agent shutdown failed; see logs for details"));
    }
  }
  // The library's previews run in its own shell processes; the run's go with the rest below.
  if (rt.canvas && rt.canvas->library()) {
    auto stopped =
        dovek_async::spawn(async.executor(), dovek_tools::canvas::stop_all(rt.canvas->library()->manager())).wait();
    if (!stopped)
      dovek_log::debug("velmora::cmd::exec::finalize", "a visual's preview did not stop",
                       {{"error", stopped.error().message()}});
  }
  if (rt.shells) {
    auto stopped = dovek_async::spawn(async.executor(), rt.shells->stop_all()).wait();
    if (stopped != 0)
      dovek_log::debug("velmora::cmd::exec::finalize", shells_stopped, {{"stopped", std::to_string(stopped)}});
  }
  return result;
}

}  // namespace velmora::cmd::exec
