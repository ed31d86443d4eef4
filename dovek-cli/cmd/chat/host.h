#pragma once

// The chat host record shared by the resume loop and the chat's interface: where the sessions
// run, with what, and the server this terminal started for itself when they run here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-tui/server_session.h"

namespace dovek_config {
struct Config;
}
namespace dovek_runtime::memory_worker {
class MemoryWorker;
}
namespace dovek_app_server::hub {
class SessionHub;
}

namespace velmora::cmd::chat::host {

// Why the daemon could not take the chat's sessions.
struct DaemonFailure {
  enum class Kind : uint8_t { CouldNotStart, NotUpdated, Newer, Stopped, KeepsGoingAway };
  Kind kind = Kind::CouldNotStart;
  std::string version;  // the running daemon's, for NotUpdated and Newer

  std::string text() const;
};

// Why the chat's sessions run in this terminal only.
struct TerminalOnlyReason {
  enum class Kind : uint8_t { Daemon, NoDaemon, NoMemory, ComputerUse, FolderOutside, SessionOutside, OpenFailed };
  Kind kind = Kind::NoDaemon;
  DaemonFailure failure;  // for Daemon

  static TerminalOnlyReason of(Kind kind) { return {kind, {}}; }
  std::string text() const;
  // "This session runs in this terminal only: <reason>."
  std::string notice() const;

  friend bool operator==(const TerminalOnlyReason& a, const TerminalOnlyReason& b) {
    return a.kind == b.kind && (a.kind != Kind::Daemon || a.failure.text() == b.failure.text());
  }
};

// The hint that ends the folder and session reasons.
inline constexpr std::string_view kTrustHint =
    "trust it with `velmora trust add`, or, if [app_server] allowed_roots is set in ~/.velmora/config.toml, add it "
    "there and restart the daemon";

// The app-server this terminal runs in-process when its sessions stay here.
class TerminalServer {
 public:
  virtual ~TerminalServer() = default;
  // Closes the hub's loaded sessions and libraries; completes when they are closed.
  virtual dovek_async::Async<void> shutdown_hub() = 0;
};

// The in-process server over its session hub: ending it shuts the hub down.
class HubTerminalServer final : public TerminalServer {
 public:
  explicit HubTerminalServer(std::shared_ptr<dovek_app_server::hub::SessionHub> hub) : hub_(std::move(hub)) {}
  dovek_async::Async<void> shutdown_hub() override;

 private:
  std::shared_ptr<dovek_app_server::hub::SessionHub> hub_;
};

struct ChatHost {
  explicit ChatHost(dovek_config::paths::Paths p) : paths(std::move(p)) {}

  // None: the sessions may run on the daemon.
  std::optional<TerminalOnlyReason> terminal_only;
  std::filesystem::path cwd;
  dovek_config::paths::Paths paths;
  std::shared_ptr<const dovek_config::Config> config;
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> memory;
  bool skip_approvals = false;

  std::mutex server_mu;
  std::unique_ptr<TerminalServer> server;  // guarded by server_mu

  // Takes the terminal-owned server out of its slot.
  std::unique_ptr<TerminalServer> take_server();
};

// The interface's view of a session the server opened.
struct SessionView {
  dovek_tui::server_session::OpenedSession session;

  static SessionView from_opened(dovek_tui::server_session::OpenedSession opened) { return {std::move(opened)}; }
};

}  // namespace velmora::cmd::chat::host
