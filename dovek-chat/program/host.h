#pragma once

// The chat host record shared by the resume loop and the chat's interface: where the sessions
// run, with what, and the server this terminal started for itself when they run here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"
#include "async/serial.h"
#include "config/paths.h"
#include "daemon-link/link.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/program/desktop.h"
#include "dovek-chat/session/loop_result.h"
#include "dovek-chat/session/owner.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/memory_worker.h"
#include "velmora-program/error.h"
#include "velmora-program/run_trust.h"

namespace dovek_config {
struct Config;
}
namespace dovek_env {
class Environment;
}
namespace dovek_runtime::memory_worker {
class MemoryWorker;
}
namespace dovek_app_server::hub {
class SessionHub;
}
namespace dovek_app_server::server {
class Server;
}
namespace dovek_runtime::credentials {
class CredentialProvider;
}
namespace dovek_async {
class Runtime;
}
namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_chat::program::terminal_credentials {
class UiLink;
}

namespace dovek_chat::program::host {

using dovek_daemon_link::DaemonFailure;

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
  // The server sessions are opened on; none when this one takes no clients.
  virtual std::shared_ptr<dovek_app_server::server::Server> app_server() const { return nullptr; }
};

// The in-process server over its session hub: ending it shuts the hub down.
class HubTerminalServer final : public TerminalServer {
 public:
  explicit HubTerminalServer(std::shared_ptr<dovek_app_server::hub::SessionHub> hub,
                             std::shared_ptr<dovek_app_server::server::Server> server = nullptr)
      : hub_(std::move(hub)), server_(std::move(server)) {}
  dovek_async::Async<void> shutdown_hub() override;
  std::shared_ptr<dovek_app_server::server::Server> app_server() const override { return server_; }

 private:
  std::shared_ptr<dovek_app_server::hub::SessionHub> hub_;
  std::shared_ptr<dovek_app_server::server::Server> server_;
};

// Where the chat's session is open.
struct DaemonTarget {
  std::string version;  // the daemon's
};
struct TerminalTarget {
  std::string reason;  // the reason's text
};
using ServerTarget = std::variant<DaemonTarget, desktop::DesktopTarget, TerminalTarget>;

// A session a server opened: the client connected to it, its initialize answer and its reply to
// the open request.
struct OpenedSession {
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  dovek_protocol::v1::InitializeResponse initialized;
  dovek_protocol::v1::Response reply;
};

// Makes the terminal's own server; run at most once at a time.
using ServerFactory =
    std::function<dovek_async::Async<std::expected<std::unique_ptr<TerminalServer>, velmora_program::CliError>>()>;

// Belongs to the loop it was made on, as the chat's sessions do: what changes it runs there, so
// it takes no lock.
struct ChatHost {
  explicit ChatHost(dovek_config::paths::Paths p) : paths(std::move(p)) {}

  // None: the sessions may run on the daemon.
  std::optional<TerminalOnlyReason> terminal_only;
  std::filesystem::path cwd;
  dovek_config::paths::Paths paths;
  std::shared_ptr<const dovek_config::Config> config;
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> memory;
  bool skip_approvals = false;

  std::optional<std::string> plugin_organization;
  // Null: the daemon is never tried (the chat is forced into the terminal).
  std::shared_ptr<dovek_daemon_link::DaemonLink> link;
  ServerFactory server_factory;

  std::unique_ptr<TerminalServer> server;
  // Taken while the factory runs, so that two sessions never make two servers.
  dovek_async::Serial server_creation;

  // Takes the terminal-owned server out of its slot.
  std::unique_ptr<TerminalServer> take_server();
  // The terminal's own server when one was made.
  std::shared_ptr<dovek_app_server::server::Server> terminal_server();

  // The link of the terminal sessions' credentials, and the driver their sign-in requests carry.
  std::shared_ptr<terminal_credentials::UiLink> ui_link;
  std::shared_ptr<app::sign_in::AccountAuthDriver> auth_driver;

  // The interface's event channel, once an interface runs (the credentials' link is filled with
  // it too); notices are dropped before.
  void attach_events(app::event::AppEventSender events);
  void notify(std::string text);

  void remember_target(ServerTarget target);
  std::optional<ServerTarget> current_target();

 private:
  dovek_chat::session::LoopOwner owner_;
  std::optional<app::event::AppEventSender> events_;
  std::optional<ServerTarget> target_;
};

// A start or resume request without a working folder gets the host's; the approval choice of
// the chat goes with it. Other requests pass unchanged.
dovek_protocol::v1::Request complete_request(dovek_protocol::v1::Request request, const ChatHost& host);
// Whether the request resumes a saved session.
bool resumes_saved_session(const dovek_protocol::v1::Request& request);

// The session on the daemon, or in the terminal when the chat is forced there or the daemon fails.
[[nodiscard]] dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>> open_session(
    std::shared_ptr<ChatHost> host, dovek_protocol::v1::Request request);
// On the daemon only; why not, when it fails.
[[nodiscard]] dovek_async::Async<std::expected<OpenedSession, TerminalOnlyReason>> open_on_daemon(
    std::shared_ptr<ChatHost> host, dovek_protocol::v1::Request request);
// On the terminal's own server, made on first use; the notice is told when the chat fell back.
[[nodiscard]] dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>> open_in_terminal(
    std::shared_ptr<ChatHost> host, dovek_protocol::v1::Request request, TerminalOnlyReason reason);
// On a given in-process server; `target` is remembered on success.
[[nodiscard]] dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>> open_over_transport(
    std::shared_ptr<ChatHost> host, std::shared_ptr<dovek_app_server::server::Server> server,
    dovek_protocol::v1::Request request, ServerTarget target);
// Again on a remembered target, without choosing anew and without making a server.
[[nodiscard]] dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>> open_on_target(
    std::shared_ptr<ChatHost> host, ServerTarget target, dovek_protocol::v1::Request request);

inline constexpr std::string_view kNotOpened = "The Dovek server did not open the session";
inline constexpr std::string_view kTerminalServerGone = "The terminal's server is unavailable";
inline constexpr std::string_view kFolderUnopenable = "This folder cannot be opened";

// What the terminal's own server is made of.
struct TerminalServerSettings {
  dovek_config::paths::Paths paths;
  std::shared_ptr<const dovek_config::Config> config;
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials;
  dovek_runtime::memory_worker::MemorySettings memory;
  // The chat's memory runtime, shared by the server's memory; none: the server has no memory.
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> memory_runtime;
  // The chat's worker over that runtime, which the server's sessions hand their turns.
  std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> memory_worker;
  // Where the sessions' turns run.
  dovek_async::Runtime* runtime = nullptr;
  // std::filesystem::current_path when unset.
  std::function<std::expected<std::filesystem::path, std::string>()> current_dir;
  // --computer-eval: the sessions have only the computer-use tools.
  bool computer_eval = false;
};

// The app-server this process runs for itself over a hub whose idle sessions go after a minute,
// admitting the working folder; its file work runs on `blocking`.
[[nodiscard]] dovek_async::Async<std::expected<std::unique_ptr<TerminalServer>, velmora_program::CliError>>
start_terminal_server(TerminalServerSettings settings, dovek_async::Executor blocking);

// The interface's view of a session the server opened.
struct SessionView {
  dovek_chat::session::OpenedSession session;

  static SessionView from_opened(dovek_chat::session::OpenedSession opened) { return {std::move(opened)}; }
};

// The chat's trust decision, taken by start-up between the theme and logging: with neither
// --trust-workspace nor a saved entry deciding, the person at the terminal is asked (`ask`).
[[nodiscard]] std::expected<velmora_program::run_trust::Decision, velmora_program::CliError> workspace_trust(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, bool trust_flag,
    const dovek_env::Environment& env, bool stdout_is_terminal, velmora_program::run_trust::AskTrust ask);
// The same with the trust dialog on standard input and output.
[[nodiscard]] std::expected<velmora_program::run_trust::Decision, velmora_program::CliError> workspace_trust(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, bool trust_flag,
    const dovek_env::Environment& env);

}  // namespace dovek_chat::program::host
