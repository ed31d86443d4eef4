/*
 * Starts a session's MCP servers and joins them with the built-in tools behind one dispatcher.
 * launch_session_mcp resolves the configured servers, starts them and attaches the refresh hook;
 * discover_servers does the same and then runs the hook once. mcp_generation turns a manager into
 * a list of servers and tools plus a dispatcher for them. build_composite_dispatch creates the
 * first such generation and installs a callback that makes later ones with the same prompter,
 * fence and browser approvals.
 */
#include "dovek-runtime/mcp.h"

#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-mcp/browser.h"
#include "dovek-mcp/discovery.h"
#include "dovek-mcp/dispatcher.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/mcp_refresh.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/path_policy.h"
#include "dovek-tools/registry.h"

namespace dovek_runtime::mcp {

namespace {

using dovek_config::mcp::McpServerSource;
using dovek_mcp::manager::McpManager;
namespace snap = dovek_mcp::manager_snapshot;

// Tells tool search where a server comes from. A source that is neither built in nor a managed
// connector counts as configured.
dovek_formats::json::Value source_of(const McpServerSource& source) {
  if (const auto* b = std::get_if<McpServerSource::Builtin>(&source.value))
    return tool_search::built_in_source(dovek_config::mcp::server_name(b->kind));
  if (const auto* m = std::get_if<McpServerSource::ManagedConnector>(&source.value))
    return tool_search::managed_connector_source(m->organization, m->plugins, m->service_id);
  return tool_search::configured_mcp_source();
}

}  // namespace

dovek_async::Async<std::expected<std::shared_ptr<McpManager>, Error>> launch_session_mcp(
    dovek_config::paths::Paths paths, dovek_config::Config config, std::filesystem::path cwd,
    std::optional<ManagedAccount> managed, McpHost host) {
  auto resolved = config.resolve_mcp_servers_lossy_with_config_path(paths.config_file(), host.environment);
  // Failing to resolve the configuration as a whole ends the launch before any server is started.
  if (!resolved) co_return std::unexpected(Error::config(std::move(resolved.error())));
  // cwd and the host's members are copied into the context, because attach takes the originals
  // once discovery is done.
  dovek_mcp::manager::StartContext ctx{paths.mcp_log_dir(), cwd, host.environment, host.blocking};
  auto start = dovek_mcp::manager::discover_servers(std::move(*resolved), paths.root(), config.development.auth_issuer,
                                                    std::move(ctx));
  McpManager started = co_await std::move(start);
  // An account without a credential provider cannot list its connectors: it gets no hook.
  if (managed && !managed->credentials) managed.reset();
  co_return std::make_shared<McpManager>(mcp_refresh::attach(std::move(started), std::move(paths), std::move(config),
                                                             std::move(cwd), std::move(managed), std::move(host)));
}

dovek_async::Async<std::expected<std::shared_ptr<const McpManager>, Error>> discover_servers(
    dovek_config::paths::Paths paths, dovek_config::Config config, std::filesystem::path cwd,
    std::optional<ManagedAccount> managed, McpHost host) {
  std::optional<dovek_mcp::refresh::TurnIntegrations> settings;
  // Must be read before config is moved into the launch below. Without an integrations section the
  // hook receives nullopt.
  if (config.integrations) settings = {config.integrations->organization, config.integrations->connections_url};
  auto launch =
      launch_session_mcp(std::move(paths), std::move(config), std::move(cwd), std::move(managed), std::move(host));
  auto started = co_await std::move(launch);
  if (!started) co_return std::unexpected(std::move(started.error()));
  std::shared_ptr<McpManager> manager = std::move(*started);
  // Without a hook, the manager is returned as it was started. With one, the refresh yields a new
  // manager that replaces it.
  if (auto hook = manager->refresh) {
    auto refresh = hook->refresh(manager, std::move(settings));
    manager = std::make_shared<McpManager>(co_await std::move(refresh));
  }
  co_return std::shared_ptr<const McpManager>(std::move(manager));
}

composite::McpGeneration mcp_generation(std::shared_ptr<const McpManager> manager,
                                        std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter,
                                        std::shared_ptr<const dovek_tools::path_policy::CredentialFence> fence,
                                        std::shared_ptr<dovek_mcp::browser::BrowserOriginApprovals> approvals) {
  // A null manager becomes an empty one, so the result has no servers but its manager and
  // dispatcher can still be used.
  if (!manager) manager = std::make_shared<const McpManager>();
  composite::McpGeneration gen;
  for (auto& [name, s] : manager->snapshot()) {
    tool_search::McpServerEntry entry;
    entry.server = name;
    // Only running or ready servers offer tools. A server in another state is still listed, with
    // usable false and an empty tool list, so it does not vanish from the catalog.
    entry.usable = std::holds_alternative<snap::ServerStatus::Running>(s.status.value) ||
                   std::holds_alternative<snap::ServerStatus::Ready>(s.status.value);
    entry.source = source_of(s.source);
    if (entry.usable)
      for (auto& t : manager->tool_snapshots(name))
        entry.tools.push_back({t.qualified_name, t.name, t.description, t.input_schema});
    gen.servers.push_back(std::move(entry));
  }
  // Copied before the next statement moves the pointer away; the generation and its dispatcher
  // thus share the manager the tools were listed from.
  gen.manager = manager;
  gen.dispatcher = std::make_shared<const dovek_mcp::dispatcher::McpDispatcher>(std::move(manager), std::move(prompter),
                                                                                fence, std::move(approvals));
  return gen;
}

std::shared_ptr<composite::CompositeDispatch> build_composite_dispatch(
    std::shared_ptr<const dovek_tools::registry::ToolRegistry> registry, std::shared_ptr<const McpManager> manager,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter,
    const std::optional<dovek_config::IntegrationsConfig>& integrations,
    std::shared_ptr<composite::CatalogCache> catalogs) {
  // registry is dereferenced at once and must not be null, unlike manager, which may be.
  auto fence = registry->credential_fence();
  // The registry's own fence wins. If it has none, one is derived from the state root, and without
  // a state root the fence stays null.
  if (const auto& state_root = registry->context().state_root; !fence && state_root)
    fence = std::make_shared<const dovek_tools::path_policy::CredentialFence>(
        dovek_tools::path_policy::CredentialFence::for_state_root(*state_root));
  // Created once per dispatch and shared with the callback below, so approvals given for browser
  // origins outlive a change of manager.
  auto approvals = std::make_shared<dovek_mcp::browser::BrowserOriginApprovals>();
  // prompter and fence are copied here because the callback still needs them.
  auto gen = mcp_generation(std::move(manager), prompter, fence, approvals);
  // Holds its own reference to the registry, so the lookup stays valid for as long as the dispatch
  // keeps this function.
  auto deferred = [registry](std::string_view name) { return registry->is_deferred(name); };
  auto dispatch = std::make_shared<composite::CompositeDispatch>(registry, std::move(deferred), std::move(gen),
                                                                 std::move(catalogs));
  if (integrations)
    dispatch->set_turn_integrations(
        composite::TurnIntegrations{integrations->organization, integrations->connections_url});
  // Can run more than once: each call copies the captured pointers and moves only the new manager.
  // Built-in tools are not involved, as a generation covers MCP servers alone.
  dispatch->set_regenerate(
      [prompter = std::move(prompter), fence = std::move(fence), approvals](std::shared_ptr<const McpManager> next) {
        return mcp_generation(std::move(next), prompter, fence, approvals);
      });
  return dispatch;
}

}  // namespace dovek_runtime::mcp
