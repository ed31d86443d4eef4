#pragma once

// What every connection of a server is built from besides the connection itself: the server's
// name, its hub and memory, where its turns run and what makes the sessions' services. The
// server hands it to each connection it attaches.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-app-server/transport.h"
#include "dovek-app-server/workspace/workspace.h"
#include "dovek-core/gateway/chat/read_pace.h"
#include "dovek-tools/workspace/shell_process/toolchain_host.h"

namespace dovek_async {
class Runtime;
}

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_app_server::hub {
class SessionHub;
}
namespace dovek_app_server::memory {
class ServerMemory;
}
namespace dovek_app_server::visuals {
class Library;
}
namespace dovek_app_server::live::cloud_tasks {
class RuntimeMaker;
}
namespace dovek_session_store::root_agents {
class RootAgentStore;
}

namespace dovek_app_server::server {

using Credentials = std::shared_ptr<const dovek_runtime::credentials::CredentialProvider>;

// The server's display name, shared by every holder; each read takes a copy.
class ServerName {
 public:
  static ServerName from(std::string_view text);
  std::string get() const;
  // Every holder reads the new text from now on.
  void set(std::string_view text) const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

// What every connection's API state is built from besides the connection itself.
struct Origin {
  ServerName name;
  std::shared_ptr<hub::SessionHub> hub;
  std::shared_ptr<memory::ServerMemory> memory;  // may be null
  // The client arrived through remote control: refused what only a client on this machine may do.
  bool remote = false;
  // How the server was started, fixed at creation: kind 2 makes every local connection interactive.
  uint8_t host_kind = 0;
  // Where the sessions' turns run; none: turns are refused.
  dovek_async::Runtime* runtime = nullptr;
  // The folders clients may use; none: the machine's, from the configuration.
  std::optional<workspace::Workspace> workspace = std::nullopt;
  // Makes this server's visual libraries (kept in the hub); none: it keeps none.
  std::function<std::expected<std::shared_ptr<visuals::Library>, std::string>(
      const std::string& endpoint, const std::string& scope, const dovek_config::paths::Paths& paths)>
      visuals = nullptr;
  // Makes the NORV toolchain host of each loaded session's tools, whose canvas manager runs the
  // previews of the chat's canvases; none: the toolchain pinned beside the program.
  dovek_tools::shell_process::ToolchainHostFactory toolchain = nullptr;
  // Makes each loaded session's cloud-task runtime; none: sessions here run no cloud tasks.
  std::shared_ptr<const live::cloud_tasks::RuntimeMaker> cloud_tasks = nullptr;
  // The root agents of this machine, which the interactive sessions loaded here join to message
  // each other; none: they take no part in root messaging.
  std::shared_ptr<const dovek_session_store::root_agents::RootAgentStore> root_agents = nullptr;
  // A computer-use evaluation (the chat's --computer-eval): the sessions have only the
  // computer-use tools.
  bool computer_eval = false;
  // Paces the reads of the turns' model streams; none: each read follows the last at once.
  dovek_core::gateway::chat::ReadPace model_read_pace = nullptr;
  // The text of one paced read goes on as one delta, which suits a viewer in this process that
  // draws in frames; viewers in other processes get each delta as the gateway sent it.
  bool model_read_keeps_deltas = false;
};

using ConnectionResult = std::expected<void, transport::TransportError>;

// How often a server whose viewers read it from other processes (the daemon, a server on stdio)
// reads a streaming turn's model stream: a wake-up costs the same for one delta as for what came
// meanwhile, so a stream that keeps coming is read at most once per this interval, in one batch,
// and one that went quiet is read as soon as it speaks again. A delta waits up to the interval
// longer than a reader that wakes for each would show it, which is kept under a millisecond with
// room for the reading and the viewer's wake-up.
inline constexpr std::chrono::microseconds kModelReadInterval{900};
std::chrono::steady_clock::time_point read_after_interval(std::chrono::steady_clock::time_point now);

}  // namespace dovek_app_server::server
