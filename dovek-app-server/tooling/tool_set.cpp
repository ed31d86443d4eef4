/*
 * Builds the tools that a session's turns and child agents run with, and replaces them while the
 * session lives. build_dispatcher makes the native registry, adds desktop tools when they are
 * wanted, joins the MCP servers and hands the result to an McpReloader. Later sets come from
 * compose or refresh_computer, and both end in install, which stores the set and then publishes
 * its manager through SessionMcp under a new epoch. A turn takes a snapshot of the installed set
 * and builds its own dispatch from it. The remaining functions launch the MCP servers and settle a
 * model's effort.
 */
#include "dovek-app-server/tooling/tool_set.h"

#include <functional>

#include "async/awaitable.h"
#include "async/task.h"
#include "cron/store.h"
#include "desktop/services.h"
#include "dovek-core/gateway/models_provider.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/account_turn.h"
#include "dovek-runtime/automations/scheduled_dispatch.h"
#include "dovek-runtime/composite/session_dispatch.h"
#include "dovek-runtime/conversation_context.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/images.h"
#include "dovek-runtime/mcp.h"
#include "dovek-runtime/model_caps.h"
#include "dovek-runtime/plugins/management/service.h"
#include "dovek-runtime/search_credentials.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/service/search_api.h"
#include "dovek-tools/service/search_api/endpoint.h"
#include "dovek-tools/service/search_api/grpc.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "dovek-tools/workspace/read_file/cache.h"
#include "log/log.h"

namespace dovek_app_server::tooling {

namespace {

namespace search = dovek_tools::search_api;

std::optional<dovek_runtime::composite::TurnIntegrations> integrations_of(const dovek_config::Config& config) {
  if (!config.integrations) return std::nullopt;
  return dovek_runtime::composite::TurnIntegrations{config.integrations->organization,
                                                    config.integrations->connections_url};
}

// A keyless account ("local:…") has no services to sign in to.
std::optional<SessionAccount> signed_in(const std::optional<SessionAccount>& account) {
  // Missing credentials count as signed out too, so a caller that gets an account back can use its
  // credentials without a null check. An account such as "local:x" gives none even when it carries
  // credentials.
  if (!account || !account->credentials || account->account.starts_with("local:")) return std::nullopt;
  return account;
}

}  // namespace

// The given set becomes the first snapshot, with no integrations: turns see none until
// set_integrations stores some. The epoch is not touched here, since only an install raises it.
McpReloader::McpReloader(std::shared_ptr<ToolRegistry> base,
                         std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter, SessionMcp mcp,
                         ToolSet current, Routing routing, dovek_async::Executor executor, DesktopMaker make_desktop)
    : base_(std::move(base)),
      prompter_(std::move(prompter)),
      mcp_(std::move(mcp)),
      routing_(routing),
      executor_(std::move(executor)),
      make_desktop_(std::move(make_desktop)),
      installed_(std::make_shared<InstalledCell>(
          std::make_shared<const Installed>(Installed{.set = std::move(current), .integrations = std::nullopt}))),
      catalogs_(std::make_shared<dovek_runtime::composite::CatalogCache>()) {}

// Copies the installed snapshot, changes the copy and swaps it in, so a reader holding the old one
// keeps a consistent set. The load and the store are two steps; running every change on the
// session's loop is what stops one change from overwriting another. The task captures the cell
// rather than the reloader, so it can still run after the reloader is gone.
void McpReloader::change_installed(std::function<void(Installed&)> change) const {
  mcp_.post([cell = installed_, change = std::move(change)] {
    auto next = std::make_shared<Installed>(*cell->load(std::memory_order_acquire));
    change(*next);
    cell->store(std::move(next), std::memory_order_release);
  });
}

// Changes only the integrations, as install changes only the set. Turns therefore go on using the
// value last stored here, whichever set is installed.
void McpReloader::set_integrations(std::optional<dovek_config::IntegrationsConfig> integrations) {
  change_installed(
      [integrations = std::move(integrations)](Installed& installed) { installed.integrations = integrations; });
}

ToolSet McpReloader::current() const { return installed()->set; }

// Counts the installed native registry, desktop tools included, but not the tools of the MCP
// servers. Without a registry the count is 0.
size_t McpReloader::native_tool_count() const {
  auto set = current();
  return set.registry ? set.registry->shared_definitions()->size() : 0;
}

TurnTools McpReloader::turn_tools(bool scheduled, std::optional<ChangesAsk> changes,
                                  const dovek_execution_contracts::cancel::CancelToken& cancel) const {
  TurnTools tools = turn_tools(std::move(changes), cancel);
  // The scheduled wrapper goes on last: a scheduled run that also asks for changes gets
  // ScheduledDispatch around the asking dispatch, which is itself made from the composite one.
  if (scheduled) tools.dispatch = std::make_shared<const dovek_runtime::automations::ScheduledDispatch>(tools.dispatch);
  return tools;
}

TurnTools McpReloader::turn_tools(std::optional<ChangesAsk> changes,
                                  const dovek_execution_contracts::cancel::CancelToken& cancel) const {
  // One load serves the whole turn, so the set and the integrations come from the same snapshot
  // even if an install lands meanwhile.
  const auto seen = installed();
  const ToolSet& set = seen->set;
  const std::optional<dovek_config::IntegrationsConfig>& integrations = seen->integrations;
  if (!set.registry) return TurnTools{.dispatch = set.dispatch, .desktop = set.desktop};
  // The native tools read their interrupt from their context: the turn's copy of the registry
  // carries the turn's token, over the same tools and the installed MCP servers.
  auto context = std::make_shared<dovek_tools::registry::ToolContext>(set.registry->context());
  // Set on the turn's own copy of the context: turns running at the same time share the installed
  // registry's context, and a token written there would reach them all.
  context->cancel = cancel;
  auto registry = std::make_shared<ToolRegistry>(*set.registry, std::move(context));
  // Read before the manager on purpose. If install 2 lands between the two reads, this turn holds
  // epoch 1 with the newer manager, and its refreshes are merely dropped. Read the other way
  // round, a refresh of the old manager would carry epoch 2 and replace the newer one.
  const uint64_t epoch = mcp_.published().epoch;
  auto dispatch = dovek_runtime::mcp::build_composite_dispatch(std::move(registry), mcp_.current(), prompter_,
                                                               integrations, catalogs_);
  dispatch->observe(
      [mcp = mcp_, epoch](std::shared_ptr<const McpManager> fresh) { mcp.update_if_current(epoch, std::move(fresh)); });
  if (!changes) return TurnTools{.dispatch = std::move(dispatch), .desktop = set.desktop};
  auto asking = std::make_shared<const CompositeDispatch>(
      dispatch->asking_for_changes(std::move(changes->prompter), std::move(changes->label)));
  return TurnTools{.dispatch = std::move(asking), .desktop = set.desktop};
}

bool McpReloader::desktop_wanted(const dovek_config::Config& config) const {
  // Routing 1 without its flag never runs computer use.
  if (routing_.kind == 1 && !routing_.flag) return false;
  return config.computer.enabled;
}

// Keeps the installed pair when its desktop part already fits, falls back to the base registry
// when computer use goes off, and builds a new registry when it comes on. Nothing is installed
// here; refresh_computer compares the registry pointer it gets back to see whether there is
// anything to do.
std::expected<NativeTools, dovek_runtime::Error> McpReloader::native_tools(const dovek_config::Config& config) const {
  auto set = current();
  const bool wanted = make_desktop_ && desktop_wanted(config);
  // Equal means no switch is needed: wanted with services present, or not wanted with none. A
  // session without a maker is never wanted, so with no services installed it ends here.
  if (wanted == (set.desktop != nullptr)) return NativeTools{.registry = set.registry, .desktop = set.desktop};
  if (!wanted) return NativeTools{.registry = base_, .desktop = nullptr};
  // Fresh services: a kernel of the earlier ones went with them.
  std::shared_ptr<const DesktopServices> desktop = make_desktop_();
  // A maker that yields nothing is not an error; the installed tools stay as they are.
  if (!desktop) return NativeTools{.registry = set.registry, .desktop = set.desktop};
  // The desktop tools go into a copy, so base_ stays without them and can be handed out again when
  // the switch goes off.
  auto registry = dovek_runtime::tools::with_desktop(std::make_shared<ToolRegistry>(*base_), desktop);
  if (!registry) return std::unexpected(registry.error());
  return NativeTools{.registry = std::move(*registry), .desktop = std::move(desktop)};
}

// Both stores may only be queued when this returns, yet the epoch is already known, so the
// observer can be attached at once. The caller gets the dispatch without waiting for the prewarm.
McpReloader::Composed McpReloader::install(const dovek_config::Config& config,
                                           std::shared_ptr<CompositeDispatch> dispatch, NativeTools native) {
  // A dispatch without state gives a null manager. The session still becomes ready, and
  // SessionMcp::current then answers with an empty manager instead of null.
  auto manager = dispatch->state() ? dispatch->state()->manager : nullptr;
  // Stored before the state that says it is ready: whoever sees that sees this set.
  change_installed(
      [set =
           ToolSet{.dispatch = dispatch, .registry = std::move(native.registry), .desktop = std::move(native.desktop)}](
          Installed& installed) { installed.set = set; });
  const uint64_t epoch = mcp_.install(std::move(manager));
  // A refreshed manager of this set is published only while no newer set has been installed.
  dispatch->observe(
      [mcp = mcp_, epoch](std::shared_ptr<const McpManager> fresh) { mcp.update_if_current(epoch, std::move(fresh)); });
  // A turn begun after the prewarm started waits for it in prepare_turn.
  auto prewarm = CompositeDispatch::prewarm(dispatch, executor_, integrations_of(config));
  return Composed{.dispatch = std::move(dispatch), .prewarm = std::move(prewarm)};
}

McpReloader::Composed McpReloader::compose(const dovek_config::Config& config,
                                           std::shared_ptr<const McpManager> manager) {
  // Registry and desktop services are taken from one snapshot, so the pair always belongs
  // together.
  auto set = current();
  return compose(config, std::move(manager), NativeTools{.registry = set.registry, .desktop = set.desktop});
}

McpReloader::Composed McpReloader::compose(const dovek_config::Config& config,
                                           std::shared_ptr<const McpManager> manager, NativeTools native) {
  // The registry is passed as a copy of the pointer because install takes the whole of native
  // afterwards.
  auto dispatch = dovek_runtime::mcp::build_composite_dispatch(native.registry, std::move(manager), prompter_,
                                                               config.integrations, catalogs_);
  return install(config, std::move(dispatch), std::move(native));
}

// A config that fails to load, or desktop tools that fail to build, returns the error before
// install, so the session keeps the set it has.
std::expected<void, dovek_runtime::Error> McpReloader::refresh_computer() {
  auto config = dovek_config::Config::load(mcp_.paths());
  if (!config) return std::unexpected(dovek_runtime::Error::config(config.error()));
  auto native = native_tools(*config);
  if (!native) return std::unexpected(native.error());
  auto set = current();
  // The same pointer means native_tools kept the installed registry: no new epoch is drawn and no
  // prewarm starts.
  if (native->registry == set.registry) return {};
  auto dispatch = dovek_runtime::mcp::build_composite_dispatch(native->registry, mcp_.current(), prompter_,
                                                               config->integrations, catalogs_);
  (void)install(*config, std::move(dispatch), std::move(*native));
  return {};
}

namespace {

// The services every native registry of a session is built with, beside the session's own
// handles: search, images and the file cache as the account allows, the home, the local offset
// and a cron store.
void complete_context(dovek_tools::registry::ToolContext& ctx, const dovek_config::paths::Paths& paths,
                      const dovek_config::Config& config, const std::optional<SessionAccount>& account,
                      const std::shared_ptr<const dovek_env::Environment>& environment) {
  // The server's process has already put SEARCH_API_V2_URL in place of the setting.
  std::shared_ptr<const search::SearchCredentialProvider> credentials;
  // Without a signed-in account the provider stays null, and the search backend is built with the
  // login-required text instead of credentials. The image service below likewise gets null.
  if (account) credentials = dovek_runtime::search_credentials::for_account(account->credentials, account->account);
  ctx.search_backend =
      search::search_backend(config.development.search_api_url, std::move(credentials), search::kLoginRequired);
  ctx.image_service = dovek_runtime::images::backend(paths, config, account ? account->credentials : nullptr,
                                                     ctx.workspace_root.string());
  // Made anew on each call, so a child agent does not share its parent's file cache.
  ctx.read_file_cache =
      std::make_shared<dovek_tools::read_file::ReadFileCache>(dovek_tools::read_file::ReadFileCache::kSessionCapacity);
  // What the caller already put in the context wins. The environment is filled in first because
  // the home is then taken from it.
  if (!ctx.environment) ctx.environment = environment;
  if (ctx.environment && !ctx.home) ctx.home = ctx.environment->home();
  ctx.state_root = paths.root();
  // Stays empty when the local offset cannot be read, and from_seconds is given that absence
  // rather than a zero that would look like UTC.
  std::optional<int32_t> offset;
  if (auto o = dovek_runtime::context::SystemRuntime().local_offset()) offset = o->total_seconds();
  ctx.local_offset = dovek_tools::registry::LocalOffset::from_seconds(offset);
  if (!ctx.cron_store) ctx.cron_store = std::make_shared<dovek_cron::store::SessionCronStore>();
}

}  // namespace

// Reads the MCP state but stores nothing in it, so a session still pending stays pending. The
// returned dispatch is also the first set of the reloader.
std::expected<Dispatcher, dovek_runtime::Error> build_dispatcher(DispatcherInputs in, dovek_async::Executor executor) {
  // Has to come before build_native_registry, which takes the services, context included, by move.
  complete_context(in.services.context, in.paths, in.config, signed_in(in.account), in.environment);

  // The base registry has no desktop tools: the computer-use switch adds them to a copy.
  in.services.desktop = nullptr;
  auto base = dovek_runtime::tools::build_native_registry(in.paths, in.config, std::move(in.services));
  if (!base) return std::unexpected(base.error());
  // Starts as the base itself and is replaced only if desktop services were made. The reloader is
  // given the base separately, so it can always go back to a registry without desktop tools.
  std::shared_ptr<ToolRegistry> registry = *base;
  std::shared_ptr<const DesktopServices> desktop;
  // Routing 1 without its flag never runs computer use.
  const bool wanted = in.config.computer.enabled && !(in.routing.kind == 1 && !in.routing.flag);
  if (in.make_desktop && wanted) desktop = in.make_desktop();
  if (desktop) {
    auto with = dovek_runtime::tools::with_desktop(std::make_shared<ToolRegistry>(**base), desktop);
    if (!with) return std::unexpected(with.error());
    registry = std::move(*with);
  }
  auto dispatch =
      dovek_runtime::mcp::build_composite_dispatch(registry, in.mcp.current(), in.prompter, in.config.integrations);
  ToolSet set{.dispatch = dispatch, .registry = registry, .desktop = desktop};
  auto reloader = std::make_shared<McpReloader>(std::move(*base), in.prompter, in.mcp, std::move(set), in.routing,
                                                std::move(executor), std::move(in.make_desktop));
  return Dispatcher{.dispatch = std::move(dispatch), .reloader = std::move(reloader)};
}

std::expected<std::shared_ptr<const ToolDispatch>, dovek_runtime::Error> child_dispatcher(ChildInputs in) {
  const auto account = signed_in(in.account);
  // A reference into in.services: everything set through it, the plugins included, must be in
  // place before the services are moved into the registry below.
  auto& ctx = in.services.context;
  complete_context(ctx, in.paths, in.config, account, in.environment);
  // Nobody is shown a sign-in prompt from a child's turn; an install still asks the prompter.
  if (account)
    ctx.plugins = dovek_runtime::plugins::management::for_session(
        std::make_shared<const dovek_config::Config>(in.config), account->credentials, in.prompter,
        /*shows_prompts=*/false, in.blocking);
  in.services.desktop = nullptr;
  auto registry = dovek_runtime::tools::build_native_registry(in.paths, in.config, std::move(in.services));
  if (!registry) return std::unexpected(registry.error());
  // Takes the parent's manager as it stands now, an empty one if the launch is not ready. No
  // observer is attached, so a refresh in the child is not published to the parent's state from
  // here.
  auto dispatch = dovek_runtime::mcp::build_composite_dispatch(std::move(*registry), in.mcp.current(), in.prompter,
                                                               in.config.integrations);
  if (!in.asking_label) return std::shared_ptr<const ToolDispatch>(std::move(dispatch));
  return std::shared_ptr<const ToolDispatch>(
      std::make_shared<const CompositeDispatch>(dispatch->asking_for_changes(in.prompter, *in.asking_label)));
}

// Only starts the servers and returns their manager or the error; the state in mcp is left for the
// caller to change. The handle is held by value, so the paths and account stay valid across the
// wait.
dovek_async::Async<std::expected<std::shared_ptr<const McpManager>, dovek_runtime::Error>> launch_session_mcp(
    SessionMcp mcp, dovek_config::Config config, std::filesystem::path cwd,
    std::shared_ptr<const dovek_env::Environment> environment, dovek_async::Executor blocking) {
  dovek_runtime::mcp::McpHost host;
  if (environment) host.environment = *environment;
  host.blocking = std::make_shared<const dovek_async::Executor>(std::move(blocking));
  std::optional<dovek_runtime::mcp::ManagedAccount> managed;
  if (auto account = signed_in(mcp.account()))
    managed = dovek_runtime::mcp::ManagedAccount{account->account, account->credentials};
  auto launching = dovek_runtime::mcp::launch_session_mcp(mcp.paths(), std::move(config), std::move(cwd),
                                                          std::move(managed), std::move(host));
  auto manager = co_await std::move(launching);
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  co_return std::shared_ptr<const McpManager>(std::move(*manager));
}

std::optional<dovek_config::model_options::ReasoningEffort> resolve_thread_effort(
    const dovek_config::Config& config, const std::string& model,
    std::optional<dovek_config::model_options::ReasoningEffort> asked, const std::string& token) {
  namespace caps = dovek_runtime::model_caps;
  // Called only if resolve_effort needs the list. A failed fetch becomes an empty result, not an
  // error, which leaves the outcome to resolve_effort. The captures are references, so the lister
  // must not be kept beyond this call.
  caps::ModelLister list = [&]() -> std::optional<std::vector<dovek_core::gateway::models::Model>> {
    auto models = dovek_core::gateway::models::fetch_models(config, token);
    if (!models) return std::nullopt;
    return std::move(*models);
  };
  auto outcome = caps::resolve_effort(model, asked, list);
  if (const auto* u = std::get_if<caps::Unchecked>(&outcome)) return u->effort;
  if (const auto* c = std::get_if<caps::Checked>(&outcome)) return c->effort;
  // The last case left: an effort the model does not support gives way to the fallback. std::get
  // throws if the outcome ever holds another alternative, so a new kind of outcome needs its own
  // branch above.
  return std::get<caps::Unsupported>(outcome).fallback;
}

}  // namespace dovek_app_server::tooling
