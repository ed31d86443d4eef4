/*
 * Builds the list of servers the terminal can reach. Each probe function returns a callable that
 * does nothing until invoked; `list_servers` runs the optional primary one against a timer, then
 * tries the desktop sockets one after the other. A server that answers moves its open client into
 * `servers`, and a failed one leaves a line in `unavailable`. `stage_sources` reuses that listing
 * without a primary and keeps only the clients and their socket paths.
 */
#include "dovek-chat/program/catalog.h"

#include <chrono>
#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/race.h"
#include "daemon-link/link.h"
#include "daemon-link/session_transport.h"
#include "dovek-chat/program/desktop.h"
#include "log/log.h"

namespace dovek_chat::program::host::catalog {

namespace {

using namespace std::chrono_literals;
using Probed = std::expected<ServerEntry, std::string>;

// Applies to each probe separately, so a listing with a primary and two silent desktop servers can
// take about three seconds.
constexpr auto kProbeLimit = 1s;
// Both the folder names under `desktop` and the entry names; `stage_sources` compares against
// "staging", so a rename has to be made there too.
constexpr const char* kEnvironments[] = {"production", "staging"};

}  // namespace

// The closure shares ownership of `link`, so the probe can run after the caller has let go of it.
PrimaryProbe daemon_probe(std::shared_ptr<dovek_daemon_link::DaemonLink> link) {
  return [link]() -> dovek_async::Async<Probed> {
    auto op = link->connect_if_running();
    auto c = co_await std::move(op);
    if (!c) co_return Probed(std::unexpected(c.error().text()));
    co_return Probed(ServerEntry{.name = "daemon",
                                 .socket = std::nullopt,
                                 .client = std::move(c->client),
                                 .notifications = std::move(c->notifications),
                                 .initialized = std::move(c->initialized)});
  };
}

// Fails at once when run. That differs from passing no primary to `list_servers`: this probe
// yields the line "Dovek server unavailable", while `std::nullopt` yields none.
PrimaryProbe desktop_probe() {
  return []() -> dovek_async::Async<Probed> {
    co_return Probed(std::unexpected("Desktop is not the terminal's primary server"));
  };
}

PrimaryProbe terminal_probe(std::shared_ptr<dovek_app_server::server::Server> server,
                            std::optional<std::string> plugin_organization) {
  return [server, plugin_organization]() -> dovek_async::Async<Probed> {
    // The null check happens when the probe runs, so building one with an empty pointer is allowed
    // and ends as an ordinary failure.
    if (!server) co_return Probed(std::unexpected("Terminal server unavailable"));
    auto op = dovek_daemon_link::session_transport::connect(server);
    auto connected = co_await std::move(op);
    if (!connected) co_return Probed(std::unexpected(connected.error().display()));
    // Connecting alone is not enough for an entry: the initialize exchange runs over the new
    // client and supplies `initialized`. If it fails, the connection is dropped with `connected`.
    auto init = dovek_daemon_link::initialize(plugin_organization, connected->client);
    auto r = co_await std::move(init);
    if (!r) co_return Probed(std::unexpected(r.error().to_string()));
    co_return Probed(ServerEntry{.name = "terminal",
                                 .socket = std::nullopt,
                                 .client = std::move(connected->client),
                                 .notifications = std::move(connected->notifications),
                                 .initialized = std::move(*r)});
  };
}

dovek_async::Async<ServerCatalog> list_servers(std::filesystem::path state_root, std::optional<PrimaryProbe> primary) {
  ServerCatalog catalog;
  if (primary) {
    // Empty until the probe finishes, which keeps "no result yet" apart from a result that holds
    // an error. It is declared before the race because the race writes into it.
    std::optional<Probed> probed;
    auto race = dovek_async::first_of(dovek_async::into((*primary)(), probed), dovek_async::sleep_for(kProbeLimit));
    // Index 0 means the probe ended before the timer. The two further tests check that a result
    // was stored and that it is an entry rather than an error. The error text is dropped here, so
    // a timeout and a refusal give the same line.
    if (co_await std::move(race) == 0 && probed && *probed) catalog.servers.push_back(std::move(**probed));
    else catalog.unavailable.emplace_back("Dovek server unavailable");
  }
  for (const char* environment : kEnvironments) {
    auto socket = state_root / "desktop" / environment / "runtime.sock";
    auto op = desktop::connect_checked(socket, /*interactive=*/true, kProbeLimit);
    auto checked = co_await std::move(op);
    // Filled only on the two paths that reach the warning below; the connected and the absent case
    // both leave through `continue`.
    std::string error;
    if (!checked) {
      error = checked.error().display();
    } else if (std::holds_alternative<desktop::TimedOut>(*checked)) {
      error = "timed out";
    } else if (auto* c = std::get_if<desktop::Connected>(&*checked)) {
      catalog.servers.push_back(ServerEntry{.name = environment,
                                            .socket = socket,
                                            .client = std::move(c->client),
                                            .notifications = std::move(c->notifications),
                                            .initialized = std::move(c->initialized)});
      continue;
    } else {
      // Neither timed out nor connected counts as normal, so it is neither logged nor listed in
      // `unavailable`.
      continue;  // not running: absent
    }
    dovek_log::warn("velmora::cmd::chat::host::catalog", "Desktop discovery failed",
                    {{"error", error}, {"environment", environment}});
    catalog.unavailable.push_back(std::string("Desktop (") + environment + ") unavailable");
  }
  co_return catalog;
}

dovek_chat::session::catalog::Discover stage_sources(std::filesystem::path state_root) {
  namespace tui = dovek_chat::session;
  // The coroutine reads `state_root` from the closure, not from a copy in its own frame, so the
  // returned callable must stay alive until the coroutine has finished.
  return [state_root]() -> dovek_async::Async<std::vector<tui::catalog::Source>> {
    auto op = list_servers(state_root, std::nullopt);
    auto listed = co_await std::move(op);
    std::vector<tui::catalog::Source> out;
    for (auto& server : listed.servers) {
      // Without a primary each entry has a socket; the test keeps the dereferences below valid for
      // an entry that has none.
      if (!server.socket) continue;
      dovek_tui::server_session::Reach reach = dovek_tui::server_session::reach::Desktop{*server.socket};
      // Any name other than "staging" keeps the plain `Desktop` reach chosen above.
      if (server.name == "staging") reach = dovek_tui::server_session::reach::DesktopStaging{*server.socket};
      out.push_back(tui::catalog::Source{std::move(reach), std::move(server.client)});
    }
    co_return out;
  };
}

}  // namespace dovek_chat::program::host::catalog
