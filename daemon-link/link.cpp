/*
 * Gets a client a connection to the background daemon, starting one when none accepts and
 * replacing one that is too old. ensure_current() runs checked(), which connects through
 * connect_or_start(), compares versions and, if needed, calls replace() to shut the old daemon
 * down and connect once more. Expected failures come back as a DaemonFailure value, which the two
 * text functions word for the user. The loss record is shared by these calls: failed starts and
 * lost connections add to it, and once it counts as unsteady, attempts are refused at once.
 */
#include "daemon-link/link.h"

#include <cerrno>
#include <utility>

#include "async/awaitable.h"
#include "async/backoff.h"
#include "async/race.h"
#include "daemon-link/lock.h"
#include "dovek-client/frame_pace.h"
#include "dovek-client/transport.h"
#include "formats/semver.h"
#include "fs/path.h"
#include "fs/unix_socket.h"
#include "log/log.h"
#include "velmora-program/cli.h"

namespace dovek_daemon_link {

std::string DaemonFailure::text() const {
  switch (kind) {
    case Kind::CouldNotStart:
      return "the Dovek daemon could not start";
    case Kind::NotUpdated:
      // Only this kind and Newer use `version`, which holds the daemon's version, not this
      // program's.
      return "the Dovek daemon runs Velmora " + version +
             " and did not restart for this update (velmora app-server restart restarts it)";
    case Kind::Newer:
      return "the Dovek daemon runs a newer Velmora (" + version + "); restart velmora";
    case Kind::Stopped:
      return "the Dovek daemon was stopped (velmora app-server start runs it again)";
    case Kind::KeepsGoingAway:
      return "the Dovek daemon keeps going away; it is tried again in a minute";
  }
  return {};
}

namespace {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "velmora::cmd::chat::daemon_link";
constexpr auto kConnectLimit = 500ms;
constexpr auto kStartLimit = 5s;
constexpr auto kLeaveLimit = 15s;
constexpr auto kLeaveLimitWithTurn = 75s;
constexpr auto kLockPoll = 25ms;
constexpr auto kBackOffStep = 250ms;
constexpr auto kSocketWait = 5s;
constexpr auto kSocketRetry = 50ms;

DaemonFailure failure(DaemonFailure::Kind kind, std::string version = {}) { return {kind, std::move(version)}; }

void warn_unavailable(const std::string& error) {
  dovek_log::warn(kLogTarget, "the Dovek daemon is unavailable", {{"error", error}});
}

// Greater by precedence, then by the build metadata.
bool greater(const dovek_formats::SemVer& a, const dovek_formats::SemVer& b) {
  auto order = dovek_formats::precedence(a, b);
  if (order != 0) return order > 0;
  return a.build > b.build;
}

// A lock that cannot be read and a lock without a holder both come out as none, so callers cannot
// tell them apart.
std::optional<uint32_t> lock_holder(const std::filesystem::path& lock) {
  auto pid = read_lock_pid(lock);
  if (!pid) return std::nullopt;
  return *pid;
}

// The initialize reply within its limit; none when the limit passed first.
dovek_async::Async<std::optional<std::expected<v1::InitializeResponse, dovek_client::ClientError>>> initialize_within(
    std::optional<std::string> organization, dovek_client::SessionClient client) {
  // The outer optional is empty when time ran out; the inner expected carries the client's own
  // error. `client` is taken by value because initialize() holds only a reference to it, and this
  // frame keeps it alive for the whole race.
  std::optional<std::expected<v1::InitializeResponse, dovek_client::ClientError>> reply;
  auto race = dovek_async::first_of(dovek_async::into(initialize(std::move(organization), client), reply),
                                    dovek_async::sleep_for(kInitializeLimit));
  // The limit passed first: a reply made while the request was being given up does not count.
  if (co_await std::move(race) == 1) reply.reset();
  co_return reply;
}

}  // namespace

dovek_async::Async<std::optional<dovek_fs::file::Fd>> try_connect(std::filesystem::path socket) {
  const auto deadline = Clock::now() + kConnectLimit;
  for (;;) {
    // The attempt comes before the deadline check, so at least one is always made.
    auto fd = dovek_fs::unix_socket::connect_now(socket);
    if (fd) co_return std::move(*fd);
    // Only a full accept queue is worth another try; the rest fails at once.
    if (fd.error().raw_os_error() != EAGAIN) co_return std::nullopt;
    auto now = Clock::now();
    if (now >= deadline) co_return std::nullopt;
    // The pause is cut to the time that remains: with 4 ms left it sleeps 4 ms, not 10, and then
    // makes a last attempt.
    co_await dovek_async::sleep_for(std::min<Clock::duration>(10ms, deadline - now));
  }
}

dovek_async::Async<std::expected<v1::InitializeResponse, dovek_client::ClientError>> initialize(
    std::optional<std::string> plugin_organization, const dovek_client::SessionClient& client) {
  using Result = std::expected<v1::InitializeResponse, dovek_client::ClientError>;
  v1::Request request;
  auto& init = request.set_initialize_request();
  init.client = v1::ClientInfo{.name = std::string(kClientName), .version = std::string(velmora_program::kVersion)};
  init.plugin_organization = std::move(plugin_organization);
  init.interactive = true;
  init.native_approvals = true;
  init.external_sessions = true;
  init.answers_user_input = true;
  auto op = client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(reply.error()));
  if (auto* r = reply->initialize_response()) co_return Result(std::move(*r));
  // A reply that arrived but is not an initialize response is treated as unreadable, so callers
  // have one error path for it.
  co_return Result(std::unexpected(dovek_client::ClientError::unreadable()));
}

// Say this program is 1.4.0. A 1.5.0 daemon is Current if its protocol number is the same and
// Newer if not, so a newer daemon is never replaced. A 1.3.0 daemon needs the update even with the
// same protocol, and so does a 1.4.0 daemon with another protocol.
VersionCheck check_version(std::string_view server_version, int32_t protocol) {
  auto theirs = dovek_formats::SemVer::parse(server_version);
  auto ours = dovek_formats::SemVer::parse(velmora_program::kVersion);
  if (theirs && ours && greater(*theirs, *ours))
    return protocol == kProtocol ? VersionCheck::Current : VersionCheck::Newer;
  // This compares the plain text, so it also decides when a version does not parse: anything but
  // an exact match then needs the update.
  if (protocol == kProtocol && server_version == velmora_program::kVersion) return VersionCheck::Current;
  return VersionCheck::NeedsUpdate;
}

std::optional<std::string> update_notice(std::string_view old_version, bool hand_over,
                                         const std::vector<v1::WorkingSession>& listed, uint32_t old_working) {
  const std::string old(old_version);
  if (hand_over) {
    // With a hand-over, the sessions listed in the shutdown reply decide whether there is anything
    // to tell; `old_working` is not used on this path.
    if (listed.empty()) return std::nullopt;
    std::string text = "The Dovek daemon restarted from Velmora " + old + " for this update.";
    // One session can add several sentences, one for its turn and one for each background command.
    // A session with neither adds nothing.
    for (const auto& s : listed) {
      if (std::find(s.kinds.begin(), s.kinds.end(), dovek_protocol::v1::WorkKind::Turn) != s.kinds.end())
        text += " The turn in " + s.cwd + " continues there.";
      for (const auto& command : s.background_commands) text += " It stopped `" + command + "` in " + s.cwd + ".";
    }
    return text;
  }
  // Without a hand-over the notice rests on the count the old daemon gave at initialize, not on
  // the list. A count of 1 reads "1 session there", 3 reads "3 sessions there".
  if (old_working == 0) return std::nullopt;
  std::string count = old_working == 1 ? "1 session there" : std::to_string(old_working) + " sessions there";
  return "The Dovek daemon restarted from Velmora " + old + ", which could not hand its work over: " + count +
         " stopped. Open them again with /resume to continue.";
}

dovek_async::Async<Outcome> DaemonLink::connect_or_start() {
  auto first = try_connect(paths_.control_socket);
  auto socket = co_await std::move(first);
  // The stop marker matters only when nothing accepts: a daemon that is running is used even if
  // the marker exists.
  if (!socket) {
    std::error_code ec;
    // The user stopped it: it is not started behind their back.
    if (std::filesystem::exists(paths_.stop_marker, ec))
      co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::Stopped)));
    auto start = spawn_daemon(paths_, kStartLimit, launch_);
    auto started = co_await std::move(start);
    if (!started) {
      warn_unavailable(started.error().display());
      co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::CouldNotStart)));
    }
    // A start that reported success still has to accept a connection; if it does not, it counts as
    // a failed start.
    auto again = try_connect(paths_.control_socket);
    socket = co_await std::move(again);
    if (!socket) co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::CouldNotStart)));
  }
  auto ex = co_await dovek_async::current_executor();
  auto started = dovek_client::SessionClient::create(
      ex, dovek_client::transport::unix_socket(ex, std::move(*socket), dovek_client::frame_pace::read_at));
  auto op = initialize_within(organization_, started.client);
  auto reply = co_await std::move(op);
  // No reply within the limit and an error reply both end as CouldNotStart. The log line is what
  // tells them apart.
  if (!reply) {
    warn_unavailable(std::string(kNoAnswer));
    co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::CouldNotStart)));
  }
  if (!*reply) {
    warn_unavailable(reply->error().to_string());
    co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::CouldNotStart)));
  }
  // A reference into `reply`, which has to stay alive until the connection has been built from it.
  auto& init = **reply;
  // Braced initializers run in order, and `init` is moved from in the last one. Moving it any
  // earlier would leave the version and session list copied from it empty.
  DaemonConnection c{.server_version = init.server ? init.server->version : std::string(),
                     .working_sessions = init.working,
                     .notice = std::nullopt,
                     .client = std::move(started.client),
                     .notifications = std::move(started.notifications),
                     .protocol_version = init.protocol_version,
                     .working = init.working_sessions,
                     .initialized = std::move(init)};
  co_return Outcome(std::move(c));
}

dovek_async::Async<Outcome> DaemonLink::connect_if_running() {
  // A lock without a holder is taken as no daemon running, and nothing is started. The failure has
  // the same kind as a failed start, but it is not recorded as a loss here.
  if (!lock_holder(paths_.lock)) co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::CouldNotStart)));
  auto op = connect_or_start();
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> DaemonLink::ensure_current(NoticeSink sink) {
  auto op = checked(std::move(sink));
  auto out = co_await std::move(op);
  // Only CouldNotStart counts as a loss. A daemon that was stopped, is newer or did not update is
  // a settled state and must not push the record towards unsteady.
  if (!out && out.error().kind == DaemonFailure::Kind::CouldNotStart) (void)losses_.record_loss();
  co_return out;
}

dovek_async::Async<Outcome> DaemonLink::ensure_current_quietly() {
  // The empty sink drops only the progress message of a replacement; the notice still arrives in
  // the connection.
  auto op = ensure_current([](const std::string&) {});
  co_return co_await std::move(op);
}

dovek_async::Async<std::optional<DaemonFailure>> DaemonLink::back_off_after_loss() {
  // Checked before this loss is recorded, so the loss that makes the record unsteady still gets
  // its pause and wait, and the next call is the one refused.
  if (losses_.is_unsteady()) co_return failure(DaemonFailure::Kind::KeepsGoingAway);
  co_await dovek_async::sleep_for(dovek_async::backoff::linear(kBackOffStep, losses_.record_loss()));
  // Only whether the daemon accepts again matters: the connection is closed at once.
  const auto deadline = Clock::now() + kSocketWait;
  for (;;) {
    auto attempt = try_connect(paths_.control_socket);
    if (co_await std::move(attempt)) break;
    // Running out of time is not a failure here: the result is none either way, and the caller's
    // next connect finds out how things stand.
    if (Clock::now() >= deadline) break;
    co_await dovek_async::sleep_for(kSocketRetry);
  }
  co_return std::nullopt;
}

dovek_async::Async<Outcome> DaemonLink::checked(NoticeSink sink) {
  // Refused before any connect, so a daemon that keeps failing is not spawned again on each call.
  if (losses_.is_unsteady()) co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::KeepsGoingAway)));
  auto connect = connect_or_start();
  auto connection = co_await std::move(connect);
  if (!connection) co_return connection;
  switch (check_version(connection->server_version, connection->protocol_version)) {
    case VersionCheck::Current:
      co_return connection;
    case VersionCheck::Newer:
      co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::Newer, connection->server_version)));
    case VersionCheck::NeedsUpdate:
      break;
  }
  // replace() keeps `sink` by reference. That holds because this frame owns the sink and waits
  // until replace() has finished.
  auto op = replace(std::move(*connection), sink);
  co_return co_await std::move(op);
}

dovek_async::Async<Outcome> DaemonLink::replace(DaemonConnection old, const NoticeSink& sink) {
  // Copied because `old` is moved away below, while the messages and failures still need its
  // version.
  const std::string old_version = old.server_version;
  const bool hand_over = old.protocol_version >= kFirstHandOverProtocol;
  // Read before the shutdown is asked for. Afterwards the lock could already belong to a
  // successor, and the wait below would then watch the wrong process.
  const auto old_pid = lock_holder(paths_.lock);

  v1::Request request;
  request.set_server_shutdown_request().upgrade = hand_over;
  auto op = old.client.request(std::move(request));
  auto reply = co_await std::move(op);
  // Stays empty when the connection drops instead of bringing a reply.
  std::vector<v1::WorkingSession> listed;
  if (reply) {
    auto* r = reply->server_shutdown_response();
    if (!r) co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::NotUpdated, old_version)));
    listed = std::move(r->working);
  } else if (auto kind = reply.error().kind();
             kind != dovek_client::ClientError::Kind::Closed && kind != dovek_client::ClientError::Kind::Transport) {
    // Closed and Transport errors pass, since a daemon that is leaving may cut the connection
    // before it answers. Any other error means that it stays, so there is no point in waiting for
    // its lock.
    co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::NotUpdated, old_version)));
  }
  // The old daemon is on its way out; this end of its connection goes too.
  const uint32_t old_working = old.working;
  { [[maybe_unused]] DaemonConnection gone = std::move(old); }

  auto limit = kLeaveLimit;
  const bool running_turn = std::any_of(listed.begin(), listed.end(), [](const v1::WorkingSession& s) {
    return std::find(s.kinds.begin(), s.kinds.end(), dovek_protocol::v1::WorkKind::Turn) != s.kinds.end();
  });
  // The longer wait needs both: without a hand-over the daemon was not asked to keep its work, and
  // without a turn there is nothing to finish.
  if (hand_over && running_turn) {
    sink("Updating the Dovek daemon from Velmora " + old_version +
         "; it lets a running turn finish first (up to a minute).");
    // The message promises up to a minute; the 75 s limit leaves 15 s on top for the daemon to go.
    limit = kLeaveLimitWithTurn;
  }
  const auto deadline = Clock::now() + limit;
  // Without a known pid there is nothing to compare with, so the wait is skipped.
  if (old_pid) {
    for (;;) {
      auto pid = read_lock_pid(paths_.lock);
      // The wait ends when the lock is free, cannot be read, or names another process. If the old
      // pid was 4100 and the lock now says 4200, a successor already runs and the connect below
      // can use it.
      if (!pid || !*pid || **pid != *old_pid) break;
      // The deadline is tested after the lock has been read, so a daemon that left during the last
      // pause still counts as gone.
      if (Clock::now() >= deadline)
        co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::NotUpdated, old_version)));
      co_await dovek_async::sleep_for(kLockPoll);
    }
  }
  auto notice = update_notice(old_version, hand_over, listed, old_working);
  // This may start the new daemon or reach one that another client has started in the meantime, so
  // its version has to be checked again.
  auto connect = connect_or_start();
  auto fresh = co_await std::move(connect);
  if (!fresh) co_return fresh;
  switch (check_version(fresh->server_version, fresh->protocol_version)) {
    case VersionCheck::Current:
      // The notice is attached only here, so a failed replacement reports its failure and no
      // restart.
      fresh->notice = std::move(notice);
      co_return fresh;
    case VersionCheck::Newer:
      co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::Newer, fresh->server_version)));
    case VersionCheck::NeedsUpdate:
      break;
  }
  // A daemon that is still too old is not replaced a second time, which rules out an endless round
  // of restarts. The version reported is the one found now, not the one that was shut down.
  co_return Outcome(std::unexpected(failure(DaemonFailure::Kind::NotUpdated, fresh->server_version)));
}

}  // namespace dovek_daemon_link

namespace dovek_daemon_link {

// Words the same kinds as DaemonFailure::text(), but as full sentences that say what to do next.
// The log path appears only for the two kinds whose cause has to be looked up there.
std::string daemon_unavailable_message(const DaemonFailure& failure, const std::filesystem::path& log) {
  switch (failure.kind) {
    case DaemonFailure::Kind::CouldNotStart:
      return "The Dovek daemon could not start; see " + dovek_fs::path::path_to_text(log) + ".";
    case DaemonFailure::Kind::NotUpdated:
      return "The Dovek daemon runs an older Velmora (" + failure.version +
             ") and did not restart for this update. Restart it with `velmora app-server restart`, then try again.";
    case DaemonFailure::Kind::Newer:
      return "The Dovek daemon runs a newer Velmora (" + failure.version +
             "); use that version's `velmora remote-control`.";
    case DaemonFailure::Kind::Stopped:
      return "The Dovek daemon was stopped; start it with `velmora app-server start`.";
    case DaemonFailure::Kind::KeepsGoingAway:
      return "The Dovek daemon keeps going away; see " + dovek_fs::path::path_to_text(log) + ".";
  }
  return {};
}

}  // namespace dovek_daemon_link
