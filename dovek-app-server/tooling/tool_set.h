#pragma once

// The one tool set of a session whose turns this server runs: the native registry, the optional
// desktop tools and the tools of the session's MCP servers joined in a composite dispatch, built
// when the session is loaded and replaced while it lives (MCP discovery, reloads, computer-use
// refreshes). Each turn takes the installed set, asking for changes when the session asks.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/fwd.h"
#include "async/task.h"
#include "config/config.h"
#include "config/model_options.h"
#include "config/paths.h"
#include "dovek-app-server/tooling/session_mcp.h"
#include "dovek-runtime/error.h"
#include "dovek-runtime/tools.h"
#include "env/environment.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::composite {
class CatalogCache;
class CompositeDispatch;
}  // namespace dovek_runtime::composite
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}
namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_desktop {
class DesktopServices;
}

namespace dovek_app_server::tooling {

using dovek_desktop::DesktopServices;
using dovek_runtime::composite::CompositeDispatch;
using dovek_runtime::tools::ToolRegistry;
using ToolDispatch = dovek_execution_contracts::dispatch::ToolDispatch;

// The server's approval routing: 0 and 1 put the native tools' approvals through the server's
// interactive turns, 2 hands them the bare prompter; with 1 the flag must be set for computer
// use.
struct Routing {
  uint8_t kind = 2;
  bool flag = false;
};

// Makes the session's computer-use services when its computer-use switch turns on.
using DesktopMaker = std::function<std::shared_ptr<const DesktopServices>()>;

// An installed tool set: the dispatch, its native registry (desktop tools included) and the
// desktop services it was built with (none while computer use is off).
struct ToolSet {
  std::shared_ptr<CompositeDispatch> dispatch;
  std::shared_ptr<ToolRegistry> registry;
  std::shared_ptr<const DesktopServices> desktop;
};

// The native registry for a configuration, with its desktop services.
struct NativeTools {
  std::shared_ptr<ToolRegistry> registry;
  std::shared_ptr<const DesktopServices> desktop;
};

// Who a turn's tools ask before they change anything, and the requester's label.
struct ChangesAsk {
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter;
  std::string label;
};

// What a turn runs with.
struct TurnTools {
  std::shared_ptr<const ToolDispatch> dispatch;
  std::shared_ptr<const DesktopServices> desktop;
};

class McpReloader {
 public:
  McpReloader(std::shared_ptr<ToolRegistry> base,
              std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter, SessionMcp mcp, ToolSet current,
              Routing routing, dovek_async::Executor executor, DesktopMaker make_desktop = nullptr);

  const SessionMcp& mcp() const { return mcp_; }
  ToolSet current() const;
  size_t native_tool_count() const;
  // The installed tools for one turn, whose native tools see `cancel` (the turn's interrupt),
  // asking `changes` first when given; a scheduled run (an automation) gets them without
  // automation_update.
  TurnTools turn_tools(bool scheduled, std::optional<ChangesAsk> changes,
                       const dovek_execution_contracts::cancel::CancelToken& cancel) const;
  // The installed registry when the desktop part fits `config`, else the base one with the
  // desktop services `config` asks for.
  [[nodiscard]] std::expected<NativeTools, dovek_runtime::Error> native_tools(const dovek_config::Config& config) const;
  // An installed dispatch and the task of its prewarm, which runs on when the handle is dropped.
  struct Composed {
    std::shared_ptr<const ToolDispatch> dispatch;
    dovek_async::TaskHandle<void> prewarm;
  };
  // A dispatch of the installed native tools over `manager`, installed.
  Composed compose(const dovek_config::Config& config, std::shared_ptr<const McpManager> manager);
  // The same over `native`, the registry a reload chose.
  Composed compose(const dovek_config::Config& config, std::shared_ptr<const McpManager> manager, NativeTools native);
  const dovek_async::Executor& executor() const { return executor_; }
  void set_integrations(std::optional<dovek_config::IntegrationsConfig> integrations);
  // Makes `dispatch` current, publishes its manager under a new epoch and starts its prewarm.
  Composed install(const dovek_config::Config& config, std::shared_ptr<CompositeDispatch> dispatch, NativeTools native);
  // Reads config.toml again; the desktop tools follow its computer-use switch.
  [[nodiscard]] std::expected<void, dovek_runtime::Error> refresh_computer();

 private:
  TurnTools turn_tools(std::optional<ChangesAsk> changes,
                       const dovek_execution_contracts::cancel::CancelToken& cancel) const;
  bool desktop_wanted(const dovek_config::Config& config) const;

  std::shared_ptr<ToolRegistry> base_;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter_;
  SessionMcp mcp_;
  Routing routing_;
  dovek_async::Executor executor_;
  DesktopMaker make_desktop_;  // none: the session never gets computer use
  // The installed set, stored on the session's loop in the order installs were asked for, which
  // publishes it for readers anywhere.
  struct Installed {
    ToolSet set;
    std::optional<dovek_config::IntegrationsConfig> integrations;  // of the installed set
  };
  using InstalledCell = std::atomic<std::shared_ptr<const Installed>>;
  std::shared_ptr<const Installed> installed() const { return installed_->load(std::memory_order_acquire); }
  // Stores `change` of the installed set on the loop.
  void change_installed(std::function<void(Installed&)> change) const;
  std::shared_ptr<InstalledCell> installed_;
  // The catalogs of every dispatch made here: a turn's own dispatch reuses the last one built
  // while the tools it is built from stay the same.
  std::shared_ptr<dovek_runtime::composite::CatalogCache> catalogs_;
};

// The session handles the native registry is built around, in addition to what the registry
// derives from the paths and the configuration.
struct DispatcherInputs {
  dovek_config::paths::Paths paths;
  dovek_config::Config config;
  // The session's tool context (folder, prompters, shells, canvas, cron store, memory, agents,
  // messenger, launchers, cancellation), completed here with the search, image and file-cache
  // services.
  dovek_runtime::tools::NativeToolServices services;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter;
  std::optional<SessionAccount> account;
  std::shared_ptr<const dovek_env::Environment> environment;
  SessionMcp mcp;
  Routing routing;
  // None: the session never gets computer use.
  DesktopMaker make_desktop;
};

struct Dispatcher {
  std::shared_ptr<const ToolDispatch> dispatch;
  std::shared_ptr<McpReloader> reloader;
};

[[nodiscard]] std::expected<Dispatcher, dovek_runtime::Error> build_dispatcher(DispatcherInputs inputs,
                                                                               dovek_async::Executor executor);

// What a child agent's tools are built from: the child's own handles (folder, prompter, shells,
// canvases, memory, agents, cancellation) in `services`, the account it acts as, and the parent
// session's MCP servers.
struct ChildInputs {
  dovek_config::paths::Paths paths;
  dovek_config::Config config;
  dovek_runtime::tools::NativeToolServices services;
  std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> prompter;
  std::optional<SessionAccount> account;  // none: a keyless child
  std::shared_ptr<const dovek_env::Environment> environment;
  SessionMcp mcp;
  // Set while the parent asks before changes: the child asks too, under this label.
  std::optional<std::string> asking_label;
  dovek_async::Executor blocking;
};

// A child's dispatch: the native tools a session has, with no sign-in prompts and no desktop
// tools, beside the parent's MCP servers.
[[nodiscard]] std::expected<std::shared_ptr<const ToolDispatch>, dovek_runtime::Error> child_dispatcher(
    ChildInputs inputs);

// The session's MCP servers: the configured ones, their sign-ins refreshed, started in `cwd`.
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const McpManager>, dovek_runtime::Error>>
launch_session_mcp(SessionMcp mcp, dovek_config::Config config, std::filesystem::path cwd,
                   std::shared_ptr<const dovek_env::Environment> environment, dovek_async::Executor blocking);

// The effort a session's model will use for its configured effort; notes are dropped. Blocking
// (it may list the gateway's models).
std::optional<dovek_config::model_options::ReasoningEffort> resolve_thread_effort(
    const dovek_config::Config& config, const std::string& model,
    std::optional<dovek_config::model_options::ReasoningEffort> asked, const std::string& token);

}  // namespace dovek_app_server::tooling
