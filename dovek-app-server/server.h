#pragma once

// The app-server of one process: what does not change from one client to the next, shared by
// every connection. Each client is attached with `connect`, which gives it its own transport
// channel and a task that runs the connection.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/origin.h"
#include "dovek-app-server/transport.h"
#include "dovek-app-server/workspace/workspace.h"

namespace dovek_app_server::server {

// One attached client: the task that runs it, and the outbound receiver the caller's writer drains.
struct Connection {
  dovek_async::TaskHandle<ConnectionResult> task;
  transport::OutboundReceiver receiver;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Credentials = server::Credentials;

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
  // and shared by every later one; a failed build is tried again by the next connection. Blocking.
  std::optional<workspace::Workspace> machine_workspace() const;
  // Published by the first build that succeeds; one that loses a race drops its own, which
  // touched nothing.
  mutable std::atomic<std::shared_ptr<const workspace::Workspace>> machine_;
};

}  // namespace dovek_app_server::server
