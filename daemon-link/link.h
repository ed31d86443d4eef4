#pragma once

// The chat's link to the per-user Dovek daemon: one bounded attempt on its control socket, the
// handshake, a start when none runs (unless the user stopped it), the version check against this
// program, and the replacement of an older daemon, letting a running turn finish first when the
// old one can hand its work over.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "daemon-link/loss_window.h"
#include "daemon-link/paths.h"
#include "daemon-link/start.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "fs/file.h"

namespace dovek_daemon_link {

// Why the daemon could not take the chat's sessions.
struct DaemonFailure {
  enum class Kind : uint8_t { CouldNotStart, NotUpdated, Newer, Stopped, KeepsGoingAway };
  Kind kind = Kind::CouldNotStart;
  std::string version;  // the running daemon's, for NotUpdated and Newer

  std::string text() const;
};

inline constexpr std::string_view kClientName = "velmora-tui";
// How long a daemon that took a client's connection has to answer its initialize request, and
// what the client then tells: a daemon that accepts and never answers is unavailable.
inline constexpr std::chrono::seconds kInitializeLimit{5};
inline constexpr std::string_view kNoAnswer = "the Dovek daemon did not answer";
// The only protocol this program takes as current.
inline constexpr int32_t kProtocol = 52;
// The first protocol whose daemon can hand its running work over when it is replaced.
inline constexpr int32_t kFirstHandOverProtocol = 25;

// One connection attempt on `socket`, given up after 500 ms. Every failure is none.
[[nodiscard]] dovek_async::Async<std::optional<dovek_fs::file::Fd>> try_connect(std::filesystem::path socket);

// The handshake of the terminal interface's client; a reply of another kind is Unreadable.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::InitializeResponse, dovek_client::ClientError>>
initialize(std::optional<std::string> plugin_organization, const dovek_client::SessionClient& client);

// A connected and initialized daemon.
struct DaemonConnection {
  std::string server_version;
  std::vector<dovek_protocol::v1::WorkingSession> working_sessions;
  // Set after an update replaced the daemon.
  std::optional<std::string> notice;
  dovek_client::SessionClient client;
  dovek_client::Notifications notifications;
  int32_t protocol_version = 0;
  // Sessions of the daemon with work in progress.
  uint32_t working = 0;
  dovek_protocol::v1::InitializeResponse initialized;
};

enum class VersionCheck : uint8_t { Current, Newer, NeedsUpdate };

// A daemon of a greater version is used when it speaks this protocol and is Newer otherwise;
// any other is current only with this program's exact version text and protocol.
VersionCheck check_version(std::string_view server_version, int32_t protocol);

// The notice told after a replacement; none when there is nothing to say.
std::optional<std::string> update_notice(std::string_view old_version, bool hand_over,
                                         const std::vector<dovek_protocol::v1::WorkingSession>& listed,
                                         uint32_t old_working);

// Progress told while the daemon is replaced.
using NoticeSink = std::function<void(const std::string&)>;

using Outcome = std::expected<DaemonConnection, DaemonFailure>;

class DaemonLink {
 public:
  DaemonLink(DaemonPaths paths, std::optional<std::string> plugin_organization, Launch launch)
      : paths_(std::move(paths)), organization_(std::move(plugin_organization)), launch_(std::move(launch)) {}

  // Reaches the daemon, starting one (5 s) when none answers and no stop marker is there.
  [[nodiscard]] dovek_async::Async<Outcome> connect_or_start();
  // The same only while some process holds the daemon lock; CouldNotStart otherwise.
  [[nodiscard]] dovek_async::Async<Outcome> connect_if_running();
  // connect_or_start, then the version check and, when needed, the replacement.
  [[nodiscard]] dovek_async::Async<Outcome> ensure_current(NoticeSink sink);
  [[nodiscard]] dovek_async::Async<Outcome> ensure_current_quietly();

  // The link's part of reopening a session whose daemon connection was lost: KeepsGoingAway when
  // three losses are recent (the session goes to the terminal at once); otherwise this loss is
  // recorded, the link waits 250 ms for each recent loss and then up to 5 s for the daemon's
  // socket to accept, and the session is to be opened again as usual (none).
  [[nodiscard]] dovek_async::Async<std::optional<DaemonFailure>> back_off_after_loss();

  const DaemonPaths& paths() const { return paths_; }
  LossWindow& losses() { return losses_; }

 private:
  [[nodiscard]] dovek_async::Async<Outcome> checked(NoticeSink sink);
  [[nodiscard]] dovek_async::Async<Outcome> replace(DaemonConnection old, const NoticeSink& sink);

  DaemonPaths paths_;
  std::optional<std::string> organization_;
  Launch launch_;
  LossWindow losses_;
};

}  // namespace dovek_daemon_link

namespace dovek_daemon_link {

// The sentence for a daemon that could not be used, pointing to `log` where it helps.
std::string daemon_unavailable_message(const DaemonFailure& failure, const std::filesystem::path& log);

}  // namespace dovek_daemon_link
