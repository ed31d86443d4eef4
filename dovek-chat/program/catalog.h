#pragma once

// The servers the terminal can reach for the session list: its primary server (when it has
// one), then the desktop application's servers of the environments "production" and "staging".

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/server.h"
#include "dovek-chat/session/catalog.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_daemon_link {
class DaemonLink;
}

namespace dovek_chat::program::host::catalog {

struct ServerEntry {
  // "daemon", "terminal", or the desktop environment.
  std::string name;
  // The desktop server's socket; none for the primary.
  std::optional<std::filesystem::path> socket;
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  dovek_protocol::v1::InitializeResponse initialized;
};

struct ServerCatalog {
  std::vector<ServerEntry> servers;
  // A line for each server that should have answered and did not.
  std::vector<std::string> unavailable;
};

// One probe of the primary server: its entry, or a failure whose text is not shown.
using PrimaryProbe = std::function<dovek_async::Async<std::expected<ServerEntry, std::string>>()>;

// The daemon as primary: only a running one is asked, none is started.
PrimaryProbe daemon_probe(std::shared_ptr<dovek_daemon_link::DaemonLink> link);
// A desktop server is never the primary.
PrimaryProbe desktop_probe();
// The terminal's own server, none while its slot is empty.
PrimaryProbe terminal_probe(std::shared_ptr<dovek_app_server::server::Server> server,
                            std::optional<std::string> plugin_organization);

// Each probe gets one second, one after the other; failures become lines of `unavailable`.
[[nodiscard]] dovek_async::Async<ServerCatalog> list_servers(std::filesystem::path state_root,
                                                             std::optional<PrimaryProbe> primary);

// The desktop application's servers as the agents stage's other sources (the session's own
// server is the stage's already).
dovek_chat::session::catalog::Discover stage_sources(std::filesystem::path state_root);

}  // namespace dovek_chat::program::host::catalog
