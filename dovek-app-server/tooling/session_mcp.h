#pragma once

// The state of one loaded session's MCP servers, published to everything that waits for them:
// pending until the first launch settles, then unavailable or ready with the manager. The epoch
// counts the tool sets installed so far; only an install raises it, so an update from an older
// tool set can tell that a newer one has won. The state is stored on the session's loop, in the
// order the stores were asked for, and the loop publishes a copy that anyone may read.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "async/loop.h"
#include "config/paths.h"

namespace dovek_mcp::manager {
class McpManager;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_app_server::tooling {

using dovek_mcp::manager::McpManager;

enum class McpState : uint8_t { Pending, Unavailable, Ready };

struct Published {
  McpState state = McpState::Pending;
  std::shared_ptr<const McpManager> manager;  // with Ready only
  uint64_t epoch = 0;
  // Moves by one at every store: waiters compare it to notice a change.
  uint64_t version = 0;
};

// The signed-in identity a session was opened with.
struct SessionAccount {
  std::string account;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
};

// A shared handle: copies publish to and read from the same state.
class SessionMcp {
 public:
  static SessionMcp pending(dovek_config::paths::Paths paths, std::string session_id,
                            std::optional<SessionAccount> account,
                            std::optional<dovek_async::Loop> loop = std::nullopt);

  const dovek_config::paths::Paths& paths() const;
  const std::string& session_id() const;
  const std::optional<SessionAccount>& account() const;

  // The copy last published. Never waits.
  Published published() const;
  // The ready manager, else an empty manager with no servers. Never waits.
  std::shared_ptr<const McpManager> current() const;
  // Replaces the state whatever it was; the epoch stays.
  void publish(McpState state, std::shared_ptr<const McpManager> manager = nullptr) const;
  // A state still pending becomes unavailable; any other is left alone and nobody is woken.
  void stopped() const;
  // Ready with `manager` under a raised epoch; the new epoch.
  uint64_t install(std::shared_ptr<const McpManager> manager) const;
  // Ready with `manager` only while the epoch is still `epoch` when the store comes to be made.
  void update_if_current(uint64_t epoch, std::shared_ptr<const McpManager> manager) const;

  // Runs `fn` on the session's loop after the stores asked for before it: in place there or
  // without a loop, else queued.
  void post(std::function<void()> fn) const;

  // Waits until the state is no longer pending.
  [[nodiscard]] dovek_async::Async<Published> settled() const;
  // Called on the loop after every store, until `close`; one listener at a time.
  void listen(std::function<void()> listener) const;
  // Drops the listener: the session is gone. A call under way on the loop runs to its end.
  void close() const;

 private:
  struct Inner;
  struct State;
  explicit SessionMcp(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Runs `fn` with the state on the session's loop: in place there or without a loop, else queued.
  void on_loop(std::function<void(const std::shared_ptr<Inner>&, State&)> fn) const;
  // After a store, on the loop: the copy goes out, waiters are woken and the listener is told.
  static void stored(const std::shared_ptr<Inner>& inner, State& state);
  std::shared_ptr<Inner> inner_;
};

// The first step of every reload and of every turn's tool preparation: waits for the launch to
// settle; rebuilds nothing.
[[nodiscard]] dovek_async::Async<Published> reload_session_mcp(SessionMcp mcp);

}  // namespace dovek_app_server::tooling
