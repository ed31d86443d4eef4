#pragma once

// What session loading hands a live session besides its conversation and identity: the
// server-wide services its settings rules and tool reloads use, its tool set, and the slots of the
// per-session services, of which desktop services are not enabled yet.

#include <memory>
#include <optional>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "env/environment.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_runtime::tools {
class DesktopServices;
}
namespace dovek_execution_contracts::dispatch {
class ToolDispatch;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_app_server::memory {
class SessionMemory;
}
namespace dovek_tools::agents {
class AgentRuntime;
}
namespace dovek_tools::shell_process {
class ShellProcessManager;
}
namespace dovek_tools::canvas {
class CanvasManager;
}
namespace dovek_app_server::tooling {
class McpReloader;
}
namespace dovek_app_server::agents {
class SessionAgents;
}

namespace dovek_app_server::live {

// The services a loaded session owns next to its tools.
struct SessionServices {
  // The session's memory runtime, which its tools use; none without server memory.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory;
  // Its turn hooks: the settings and the memory block before a turn, the worker after it.
  std::shared_ptr<const dovek_app_server::memory::SessionMemory> session_memory;
  // The runtime the session's agent tools drive, and the session's side of it (its turn hooks,
  // its stop, its viewers' catch-up); none for a session without subagents.
  std::shared_ptr<const dovek_tools::agents::AgentRuntime> agents;
  std::shared_ptr<const dovek_app_server::agents::SessionAgents> session_agents;
  std::shared_ptr<const dovek_runtime::tools::DesktopServices> desktop;  // none on this platform
  std::shared_ptr<dovek_tools::shell_process::ShellProcessManager> shells;
  // The canvases the session's tools open, with their previews.
  std::shared_ptr<dovek_tools::canvas::CanvasManager> canvas;
};

struct SessionParts {
  std::shared_ptr<const dovek_config::Config> config;
  std::optional<dovek_config::paths::Paths> paths;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  std::shared_ptr<const dovek_env::Environment> environment;
  std::shared_ptr<const dovek_async::Executor> blocking;
  // The tool set kept current while the session lives; none with a fixed dispatch.
  std::shared_ptr<tooling::McpReloader> reloader;
  // A dispatch fixed at loading: never discovered, reloaded or refreshed.
  std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> fixed_tools;
  SessionServices services;
};

}  // namespace dovek_app_server::live
