#pragma once

// The live side of a manager's servers: the connection of a running server with its OAuth
// recovery state, and the start state of a lazily started one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "async/published.h"
#include "dovek-mcp/async_lock.h"
#include "dovek-mcp/manager.h"
#include "dovek-mcp/oauth.h"

namespace dovek_mcp::connection {

struct ConnectionSnapshot {
  std::optional<std::string> bearer;
  std::shared_ptr<client::RmcpClient> client;
  uint64_t generation = 0;
  bool latched = false;
};

class ServerRuntime {
 public:
  ServerRuntime(manager::ResolvedMcpServerConfig config, ConnectionAuth auth, std::string server,
                manager::StartContext ctx, std::shared_ptr<client::RmcpClient> client);

  const manager::ResolvedMcpServerConfig config;
  const ConnectionAuth auth;
  const std::string server;
  const manager::StartContext ctx;
  const std::shared_ptr<AsyncLock> reconnect = AsyncLock::create();

  ConnectionSnapshot snapshot() const;
  bool latch_if_unproven(uint64_t generation);
  // Clears `unproven` when the generation is still `generation`.
  void prove(uint64_t generation);
  // Sets `latched` when the generation is still `generation`.
  void latch(uint64_t generation);
  // A reconnect of the desktop engine: a new client, the rest unchanged.
  void replace_client(std::shared_ptr<client::RmcpClient> c);
  // An OAuth recovery: installs the client when the generation is still `generation`.
  bool install_recovered(uint64_t generation, std::shared_ptr<client::RmcpClient> c, std::string bearer);

 private:
  // Read by every call and changed by the rare reconnect or recovery: published whole, so a
  // snapshot is one load and a change is applied to a copy.
  struct State {
    std::optional<std::string> bearer;
    std::shared_ptr<client::RmcpClient> client;
    uint64_t generation = 0;
    bool unproven = false;
    bool latched = false;
  };
  dovek_async::Published<State> state_;
};

struct LazyState {
  struct NotStarted {};
  struct Connected {
    std::shared_ptr<client::RmcpClient> client;
  };
  struct Failed {
    std::string reason;
    std::chrono::system_clock::time_point at;
    std::chrono::steady_clock::time_point retry_at;
  };
  std::variant<NotStarted, Connected, Failed> value;
};

inline constexpr int kLazyRetrySecs = 5;

class LazyServerRuntime {
 public:
  explicit LazyServerRuntime(manager::StartContext ctx) : ctx(std::move(ctx)) {}
  const manager::StartContext ctx;
  // Held for a whole start attempt; `state` is read and written only by its holder.
  const std::shared_ptr<AsyncLock> lock = AsyncLock::create();
  LazyState state;
};

// Creates the MCP log folder with its parents on the blocking pool; a failure is logged at warn
// level under `target` and the start goes on.
[[nodiscard]] dovek_async::Async<void> make_log_dir(dovek_async::Executor blocking, std::filesystem::path log_dir,
                                                    std::string_view target);
[[nodiscard]] dovek_async::Async<void> prepare_lazy_connection(dovek_async::Executor blocking, std::string server,
                                                               std::filesystem::path log_dir);
[[nodiscard]] std::expected<std::shared_ptr<client::RmcpClient>, client::error::McpError> finish_lazy_connection(
    LazyState& state, const std::string& server, const manager::ResolvedMcpServerConfig& config,
    manager::ConnectOutcome outcome);
// McpError::Handshake for `reason`, without repeating a prefix `reason` already has.
[[nodiscard]] client::error::McpError handshake_failure(const std::string& server, std::string_view reason);
[[nodiscard]] client::error::McpError blocked_retry_error(const std::string& server, const std::string& reason);

}  // namespace dovek_mcp::connection
