#pragma once

// The state one client connection works with: references to what every connection of the server
// shares (the session hub, the server memory), copies of the configuration and the state-root
// layout, and what belongs to this connection alone (its outbound queue, its client terms, the
// thread it views, its credentials, its place among a session's subscribers).

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/api/readonly_conflict.h"
#include "dovek-app-server/origin.h"
#include "dovek-app-server/state.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/transport.h"
#include "dovek-app-server/workspace/workspace.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::backend {
class Session;
}
namespace dovek_app_server::live {
class LiveSession;
}
namespace dovek_app_server::visuals {
class Library;
}
namespace dovek_app_server::attachment_imports {
class Imports;
}
namespace dovek_app_server::api::suggestions {
class Pending;
}
namespace dovek_app_server::history {
class KeptItem;
}

namespace dovek_app_server::api {

// What an initialize request settles for the rest of the connection.
struct ClientTerms {
  std::optional<std::string> plugin_organization;
  std::string label;
  bool answers_user_input = false;
  bool interactive = false;
  bool presentation = false;
  uint8_t external_level = 0;  // 0 none, 1 sessions, 2 sessions with native approvals answered here

  // The terms a request asks for; a blank organization counts as none.
  static ClientTerms from_request(const dovek_protocol::v1::InitializeRequest& request);
};

inline constexpr const char* kRemoteInteractive =
    "Only a client on this machine may be interactive or choose the plugins' organization";
inline constexpr const char* kAlreadyInitialized = "initialize has already been called";

class AppServer final : public identity::Connection, public std::enable_shared_from_this<AppServer> {
 public:
  using SessionHandle = std::shared_ptr<const backend::Session>;

  struct Parts {
    dovek_config::paths::Paths paths;
    std::shared_ptr<const dovek_config::Config> config;
    server::Credentials credentials;
    transport::Outbound outbound;
    server::Origin origin;  // its `remote` is this connection's mark
    state::Installation installation;
    dovek_async::Executor blocking;
  };
  // The installation record is loaded by the caller (it is the one failure of building the
  // state); a fresh subscriber id is drawn here.
  static std::shared_ptr<AppServer> from_origin(Parts parts);

  bool is_initialized() const;
  // True for a local connection of a host-kind-2 server; otherwise the client's term. A remote
  // connection is never interactive: nobody at this machine would answer its approvals.
  bool interactive() const override;
  bool presentation() const;
  bool external_interactive() const;
  // Whether this client may open external agent sessions: it declared support for them, and a
  // client from another machine also answers their native approvals (code 3 otherwise).
  [[nodiscard]] std::expected<void, dovek_protocol::v1::Error> external_client() const;
  subscribers::Watcher watcher() const;
  void forget_terms();
  // Initialize's rules: the remote refusal, then a second call refused; the terms stored.
  [[nodiscard]] std::expected<void, dovek_protocol::v1::Error> set_terms(
      const dovek_protocol::v1::InitializeRequest& request);

  // The thread this connection views and controls.
  SessionHandle installed_session() const;
  void install_session(SessionHandle session);
  // Empties the viewed-thread slot when it holds `session`; whether it did.
  bool uninstall(const SessionHandle& session);
  // The viewed thread when the program's own engine runs it: "thread is not installed" without
  // one, "This action is not supported by the external agent backend" for an external agent (both
  // code 3).
  [[nodiscard]] std::expected<std::shared_ptr<const live::LiveSession>, dovek_protocol::v1::Error> native_session()
      const;
  // Withdraws the pending prompt suggestion and the staged uploads, unsubscribes from the viewed
  // session and lets an idle one unload, on `ex`; never fails.
  [[nodiscard]] dovek_async::Async<void> detach_session(dovek_async::Executor ex);

  // The last saved session this connection could only have opened read-only.
  ReadonlyConflictSlot& readonly_conflicts() const { return readonly_conflicts_; }

  // identity::Connection
  dovek_config::Config config() const override { return *config_; }
  const dovek_config::paths::Paths& paths() const override { return paths_; }
  // The server's provider; without one, nobody is signed in.
  const dovek_runtime::credentials::CredentialProvider& credentials() const override;

  const std::shared_ptr<const dovek_config::Config>& shared_config() const { return config_; }
  // The configuration of the sessions this connection loads: the server's, with the plugin
  // organization the client chose at initialize in place of the configured one.
  std::shared_ptr<const dovek_config::Config> sessions_config() const;
  const server::Credentials& credential_provider() const { return credentials_; }
  const transport::Outbound& outbound() const { return outbound_; }
  const server::Origin& origin() const { return origin_; }
  const std::shared_ptr<hub::SessionHub>& hub() const { return origin_.hub; }
  bool remote() const { return origin_.remote; }
  const state::Installation& installation() const { return installation_; }
  subscribers::ClientId subscriber_id() const { return subscriber_id_; }
  const dovek_async::Executor& blocking() const override { return blocking_; }
  // The connection's staged attachment uploads.
  const attachment_imports::Imports& imports() const { return *imports_; }
  // The connection's newest prompt suggestion.
  suggestions::Pending& suggestions() const { return *suggestions_; }
  // The item of the history record whose chunks the client reads, kept from page to page.
  const std::shared_ptr<history::KeptItem>& kept_history_item() const { return kept_history_item_; }

  // The folders this server admits: the origin's, else the machine's, built once from the
  // configuration. Blocking file work the first time.
  [[nodiscard]] std::expected<workspace::Workspace, dovek_protocol::v1::Error> workspace() const;
  // What visual_library reads of this connection, as values that any thread may use once the
  // connection is gone.
  struct VisualSource {
    bool remote = false;
    decltype(server::Origin::visuals) visuals;
    std::shared_ptr<hub::SessionHub> hub;
    std::string endpoint;
    dovek_config::paths::Paths paths;
  };
  VisualSource visual_source() const;
  // The visual library of an account scope: refused to a remote client (7), "Visuals
  // unavailable." (6) on a server that keeps none, the canvas error's text when it cannot be made.
  // Blocking: making a library looks for its folders and its toolchain.
  [[nodiscard]] static std::expected<std::shared_ptr<visuals::Library>, dovek_protocol::v1::Error> visual_library(
      const VisualSource& source, const std::string& scope);
  // `visual_library` of this connection, found on its blocking pool.
  [[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<visuals::Library>, dovek_protocol::v1::Error>>
  find_visual_library(std::string scope) const;

 private:
  explicit AppServer(Parts parts);

  dovek_config::paths::Paths paths_;
  std::shared_ptr<const dovek_config::Config> config_;
  server::Credentials credentials_;
  transport::Outbound outbound_;
  server::Origin origin_;
  state::Installation installation_;
  dovek_async::Executor blocking_;
  subscribers::ClientId subscriber_id_;

  // Each of these is read as a whole copy and replaced whole, by the connection's tasks and the
  // blocking jobs they start: published values, never changed in place.
  std::atomic<std::shared_ptr<const ClientTerms>> terms_;  // none before initialize
  std::atomic<SessionHandle> installed_;
  mutable ReadonlyConflictSlot readonly_conflicts_;
  // The machine's workspace once it could be built; a build that fails leaves it for the next try.
  mutable std::atomic<std::shared_ptr<const workspace::Workspace>> workspace_;
  std::shared_ptr<const attachment_imports::Imports> imports_;
  std::shared_ptr<suggestions::Pending> suggestions_;
  std::shared_ptr<history::KeptItem> kept_history_item_;
};

}  // namespace dovek_app_server::api
