#pragma once

// One client served over this process's standard input and output: the parent that started the
// server writes request frames into its input and reads the replies from its output.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/error.h"
#include "dovek-app-server/memory/server_memory.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/transport.h"

namespace dovek_async {
class Runtime;
}

namespace dovek_app_server::parent_credentials {
class ParentCredentials;
}

namespace dovek_app_server::stdio {

inline constexpr std::chrono::seconds DRAIN_TIMEOUT{10};

// Where the server's credentials come from: the program's own sign-in, or, with a parent's auth
// epoch, the parent asked over this same connection.
struct StdioCredentials {
  server::Server::Credentials own;
  std::optional<uint64_t> parent_auth_epoch;

  struct Resolved {
    server::Server::Credentials provider;
    // The parent's credentials again, to hand them its replies; null for the own sign-in.
    std::shared_ptr<parent_credentials::ParentCredentials> parent;
  };
  // The parent form asks through a copy of `outbound`.
  Resolved resolve(const transport::Outbound& outbound) const;
};

struct ServeOptions {
  dovek_config::paths::Paths paths;
  dovek_config::Config config;
  std::filesystem::path cwd;
  std::string name;
  StdioCredentials credentials;
  dovek_async::Executor blocking;
  dovek_async::Runtime* runtime = nullptr;  // where turns run; none: turns are refused
  // The server's memory; with every switch off it has none.
  memory::Policy memory{};
  int input_fd = 0;
  int output_fd = 1;
  // Set when the server is stopped from outside (a termination signal): the input then ends there,
  // as at its end, so the hub's shut-down stops the turns and their commands.
  std::optional<daemon::ShutdownFlag> stop;
  // Tests shorten these.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration drain_timeout = DRAIN_TIMEOUT;
};

// Serves until the client goes away, with a hub of its own that is shut down at the end. A
// transport failure is Transport with its error; after a clean end, output still queued gets the
// drain time, and output that cannot be written in it is "app-server output write timed out", as
// is a failure recorded meanwhile. With the parent's credentials, its credential replies on the
// input go to them (one that no request waits for ends the connection), and they are closed when
// the connection ends.
[[nodiscard]] dovek_async::Async<std::expected<void, error::Error>> serve(ServeOptions options);

}  // namespace dovek_app_server::stdio
