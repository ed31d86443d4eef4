#pragma once

// A session's MCP servers: the configured servers resolved, their OAuth sign-ins refreshed and
// each started with a log of its own, and the composite dispatch that joins their tools to the
// native ones.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/feature_tables.h"
#include "dovek-runtime/error.h"
#include "env/environment.h"

namespace dovek_config {
struct Config;
namespace paths {
class Paths;
}
}  // namespace dovek_config
namespace dovek_mcp::manager {
class McpManager;
}
namespace dovek_mcp::browser {
class BrowserOriginApprovals;
}
namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_tools::registry {
class ToolRegistry;
}
namespace dovek_tools::path_policy {
struct CredentialFence;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_runtime::composite {
class CatalogCache;
class CompositeDispatch;
struct McpGeneration;
}  // namespace dovek_runtime::composite

namespace dovek_runtime::mcp {

// The account whose organization's managed connectors a run may use.
struct ManagedAccount {
  std::string account;
  std::shared_ptr<const credentials::CredentialProvider> credentials;
};

// What starting servers takes from the process: the environment the children inherit from and
// the blocking pool (token files, log folders).
struct McpHost {
  dovek_env::Environment environment;
  std::shared_ptr<const dovek_async::Executor> blocking;
};

// Resolves the servers of `config` (relative paths anchored at the state root's config.toml),
// refreshes their OAuth credentials and starts them concurrently in `cwd`, logging under
// "logs/mcp" of the state root. Only a configuration that cannot be resolved fails; a server
// that cannot start is recorded in the manager. With a managed account (one that has a
// credential provider) the manager carries the per-turn refresh of its managed connectors.
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<dovek_mcp::manager::McpManager>, Error>>
launch_session_mcp(dovek_config::paths::Paths paths, dovek_config::Config config, std::filesystem::path cwd,
                   std::optional<ManagedAccount> managed, McpHost host);

// The one-shot start-up of a run: launch_session_mcp, then, when it carries a refresh hook, the
// managed connectors brought up to date at once under the configuration's integrations table;
// the manager is shared by the run's tasks.
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const dovek_mcp::manager::McpManager>, Error>>
discover_servers(dovek_config::paths::Paths paths, dovek_config::Config config, std::filesystem::path cwd,
                 std::optional<ManagedAccount> managed, McpHost host);

// The MCP side of a composite dispatch for one manager: its dispatcher, which puts browser
// origins to `prompter` (remembering the allowed ones in `approvals`, a fresh set when none) and
// keeps the files of `fence` (none: no fence) from browser path arguments, and the catalog
// entries of its servers.
composite::McpGeneration mcp_generation(
    std::shared_ptr<const dovek_mcp::manager::McpManager> manager,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter,
    std::shared_ptr<const dovek_tools::path_policy::CredentialFence> fence,
    std::shared_ptr<dovek_mcp::browser::BrowserOriginApprovals> approvals = nullptr);

// Native tools of `registry` joined with the manager's MCP tools and the deferred tool search.
// The credential fence is the registry's own (its state root's, resolved once: a refresh resolves
// nothing, so a turn's refresh on a loop does no file work for it). The browser origins allowed in
// one MCP generation stay allowed in the generations that refreshes make. `integrations`: the configuration's
// integrations table, under which the coming turns refresh the managed connectors. `catalogs`:
// the cache of the session's catalogs, when its dispatches share one.
std::shared_ptr<composite::CompositeDispatch> build_composite_dispatch(
    std::shared_ptr<const dovek_tools::registry::ToolRegistry> registry,
    std::shared_ptr<const dovek_mcp::manager::McpManager> manager,
    std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter,
    const std::optional<dovek_config::IntegrationsConfig>& integrations = std::nullopt,
    std::shared_ptr<composite::CatalogCache> catalogs = nullptr);

}  // namespace dovek_runtime::mcp
