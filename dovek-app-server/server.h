#pragma once

// The app-server of one process: what does not change from one client to the next, shared by
// every connection. Each client is attached with `connect`, which gives it its own transport
// channel and a task that runs the connection.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/transport.h"
#include "dovek-app-server/workspace/workspace.h"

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
namespace dovek_tools::shell_process {
class ToolchainHost;
using ToolchainHostFactory = std::function<std::shared_ptr<const ToolchainHost>(const std::filesystem::path& executable,
                                                                                const std::filesystem::path& store)>;
}  // namespace dovek_tools::shell_process
namespace dovek_app_server::live::cloud_tasks {
class RuntimeMaker;
}
namespace dovek_session_store::root_agents {
class RootAgentStore;
}

namespace dovek_app_server::server {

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
};

using ConnectionResult = std::expected<void, transport::TransportError>;

// One attached client: the task that runs it, and the outbound receiver the caller's writer drains.
struct Connection {
  dovek_async::TaskHandle<ConnectionResult> task;
  transport::OutboundReceiver receiver;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Credentials = std::shared_ptr<const dovek_runtime::credentials::CredentialProvider>;

  // Makes sure the installation record can be had (creating it the first time): its failure is
  // State. Blocking file work; `blocking` is the pool that each connection's own file work uses.
  [[nodiscard]] static std::expected<std::shared_ptr<Server>, error::Error> create(dovek_config::paths::Paths paths,
                                                                                   dovek_config::Config config,
                                                                                   Credentials credentials,
                                                                                   Origin origin,
                                                                                   dovek_async::Executor blocking);

  // Attaches one client: its channel, its state and the task that runs it, on the awaiting
  // coroutine's executor. Fails only when the connection's state cannot be built; nothing has
  // started then.
  [[nodiscard]] dovek_async::Async<std::expected<Connection, error::Error>> connect(transport::InboundReceiver inbound,
                                                                                    bool remote,
                                                                                    Credentials credentials);

  const dovek_config::paths::Paths& paths() const { return paths_; }
  const dovek_config::Config& config() const { return *config_; }
  const Origin& origin() const { return origin_; }
  const Credentials& credentials() const { return credentials_; }
  const dovek_async::Executor& blocking() const { return blocking_; }

 private:
  Server(dovek_config::paths::Paths paths, dovek_config::Config config, Credentials credentials, Origin origin,
         dovek_async::Executor blocking);
  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
  Credentials credentials_;
  Origin origin_;
  dovek_async::Executor blocking_;
  // The machine's workspace, built from the configuration at the first connection that needs it
  // and shared by every later one; a failed build is tried again by the next connection.
  std::optional<workspace::Workspace> machine_workspace() const;
  mutable std::mutex workspace_mu_;
  mutable std::optional<workspace::Workspace> machine_;
};

}  // namespace dovek_app_server::server
