/*
 * Connects to the Desktop server's Unix socket in stages and opens a session over it.
 * connect_checked first looks at file metadata, then races connection, peer check and handshake
 * against one deadline; a missing server and a timeout come back as ordinary values, other
 * failures as errors. attach_session turns each of those outcomes into a user-facing message,
 * compares the server's identity with the expected one, and only then sends the open request. On
 * success the client, its notifications and both replies move to the caller.
 */
#include "dovek-chat/program/desktop.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "daemon-link/link.h"
#include "dovek-client/frame_pace.h"
#include "dovek-client/transport.h"
#include "fs/entry.h"
#include "fs/unix_socket.h"
#include "velmora-program/cli.h"

namespace dovek_chat::program::host::desktop {

namespace {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Result = std::expected<Checked, velmora_program::CliError>;

// The two limits apply one after the other, so an attachment can take about 15 seconds before it
// gives up.
constexpr auto kAttachLimit = 5s;
constexpr auto kOpenLimit = 10s;
constexpr const char* kTimedOut = "timed out";

velmora_program::CliError sentence(std::string_view text) { return velmora_program::CliError(std::string(text)); }

// Compares the file type exactly and requires that group and others have no permission bits at
// all: 0700 passes, while 0750 fails because 0750 & 077 leaves 050.
bool is_private(const struct stat& st, mode_t type, uint32_t uid) {
  return (st.st_mode & S_IFMT) == type && (st.st_mode & 077) == 0 && st.st_uid == uid;
}

// The metadata checks, before anything is connected: none when they pass.
std::optional<Result> check_files(const std::filesystem::path& endpoint, uint32_t uid) {
  // The status is that of the path itself, so a symbolic link at the endpoint is not followed and
  // later fails the socket type test. A missing endpoint is reported as NotRunning before anything
  // is said about its directory.
  auto own = dovek_fs::file::symlink_status(endpoint);
  if (!own) {
    if (own.error().kind() == dovek_fs::io::ErrorKind::NotFound) return Result(NotRunning{});
    return Result(std::unexpected(velmora_program::CliError(own.error().message())));
  }
  const auto dir = endpoint.parent_path();
  // A bare file name such as \"s.sock\" has an empty parent path, and a bare root has no relative
  // part; neither names a directory that could be checked.
  if (dir.empty() || !endpoint.has_relative_path()) return Result(std::unexpected(sentence(kNoDirectory)));
  auto dir_status = dovek_fs::file::symlink_status(dir);
  if (!dir_status) return Result(std::unexpected(velmora_program::CliError(dir_status.error().message())));
  auto canonical = dovek_fs::file::real_path(dir);
  if (!canonical) return Result(std::unexpected(velmora_program::CliError(canonical.error().message())));
  // The directory must already be written in its resolved form, component by component. A symbolic
  // link anywhere along it makes the two differ, and this is reported ahead of any permission
  // problem.
  if (!std::equal(canonical->begin(), canonical->end(), dir.begin(), dir.end()))
    return Result(std::unexpected(sentence(kRedirected)));
  if (!is_private(*dir_status, S_IFDIR, uid)) return Result(std::unexpected(sentence(kDirectoryNotPrivate)));
  if (!is_private(*own, S_IFSOCK, uid)) return Result(std::unexpected(sentence(kSocketNotPrivate)));
  return std::nullopt;
}

// Connecting, the peer check and the handshake; `limit` is applied by the caller.
dovek_async::Async<Result> connect_and_initialize(std::filesystem::path endpoint, bool interactive, uint32_t uid) {
  std::optional<dovek_fs::file::Fd> socket;
  // The loop has no limit of its own. EAGAIN, which Linux gives when a socket's backlog is full,
  // leads to a 10 ms pause and another try until the caller's deadline ends the coroutine.
  for (;;) {
    auto fd = dovek_fs::unix_socket::connect_now(endpoint);
    if (fd) {
      socket = std::move(*fd);
      break;
    }
    auto err = fd.error().raw_os_error();
    // Gone between the checks, or not running.
    if (err == ENOENT || err == ECONNREFUSED) co_return Result(NotRunning{});
    if (err != EAGAIN) co_return Result(std::unexpected(velmora_program::CliError(fd.error().message())));
    co_await dovek_async::sleep_for(10ms);
  }
  // The file checks cover who owns the path; this one covers the process at the other end. It
  // comes before the client exists, so no request goes to a process of another user.
  auto peer = dovek_fs::unix_socket::peer_uid(socket->get());
  if (!peer) co_return Result(std::unexpected(velmora_program::CliError(peer.error().message())));
  if (*peer != uid) co_return Result(std::unexpected(sentence(kOtherUser)));

  auto ex = co_await dovek_async::current_executor();
  auto started = dovek_client::SessionClient::create(
      ex, dovek_client::transport::unix_socket(ex, std::move(*socket), dovek_client::frame_pace::read_at));
  v1::Request request;
  auto& init = request.set_initialize_request();
  init.client = v1::ClientInfo{.name = std::string(dovek_daemon_link::kClientName),
                               .version = std::string(velmora_program::kVersion)};
  init.interactive = interactive;
  // Follows `interactive`: a connection that is not interactive also declares that it will not
  // answer questions meant for the user.
  init.answers_user_input = interactive;
  init.external_sessions = false;
  init.native_approvals = false;
  auto op = started.client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) {
    // A refusal by the server itself is replaced with a fixed sentence, while other client errors
    // keep their own text.
    if (reply.error().kind() == dovek_client::ClientError::Kind::Server)
      co_return Result(std::unexpected(sentence(kNotInitialized)));
    co_return Result(std::unexpected(velmora_program::CliError(reply.error().to_string())));
  }
  auto* r = reply->initialize_response();
  // A reply of another type and an empty installation id both count as incompatible. Connected
  // therefore always carries a non-empty id, which attach_session relies on for its comparison.
  if (!r || r->installation_id.empty()) co_return Result(std::unexpected(sentence(kIncompatible)));
  co_return Result(Connected{.client = std::move(started.client),
                             .notifications = std::move(started.notifications),
                             .initialized = std::move(*r)});
}

}  // namespace

dovek_async::Async<std::expected<Checked, velmora_program::CliError>> connect_checked(std::filesystem::path endpoint,
                                                                                      bool interactive,
                                                                                      Clock::duration limit) {
  // The deadline is fixed before the file checks, so the time they take is deducted from what the
  // connection may use.
  const auto deadline = Clock::now() + limit;
  const uint32_t uid = dovek_fs::unix_socket::own_uid();
  if (auto early = check_files(endpoint, uid)) co_return std::move(*early);
  // Filled by the attempt if it finishes. The race yields the index of the winner, so 1 means the
  // timer; an attempt that left nothing here is treated as a timeout too.
  std::optional<Result> out;
  auto race = dovek_async::first_of(dovek_async::into(connect_and_initialize(endpoint, interactive, uid), out),
                                    dovek_async::sleep_until(deadline));
  // Ending the attempt drops its client, which closes the socket.
  if (co_await std::move(race) == 1 || !out) co_return Result(TimedOut{});
  co_return std::move(*out);
}

dovek_async::Async<std::expected<Attached, velmora_program::CliError>> attach_session(DesktopTarget target) {
  using Out = std::expected<Attached, velmora_program::CliError>;
  if (!target.socket)
    co_return Out(
        std::unexpected(velmora_program::CliError("Desktop session attachment is unavailable on this platform")));
  // The optional socket was tested above, so it can be dereferenced here.
  auto op = connect_checked(*target.socket, /*interactive=*/true, kAttachLimit);
  auto checked = co_await std::move(op);
  if (!checked) co_return Out(std::unexpected(checked.error()));
  if (std::holds_alternative<NotRunning>(*checked))
    co_return Out(std::unexpected(
        velmora_program::CliError("Desktop\u2019s background server is not running. Open Desktop to reconnect.")));
  if (std::holds_alternative<TimedOut>(*checked)) co_return Out(std::unexpected(velmora_program::CliError(kTimedOut)));
  auto& connected = std::get<Connected>(*checked);
  // The socket path may by now belong to a different installation than the one the session was
  // picked from. The comparison comes before the open request, so that request is not sent to the
  // wrong server.
  if (connected.initialized.installation_id != target.identity)
    co_return Out(std::unexpected(
        velmora_program::CliError("Desktop\u2019s server changed. Select the session again in Roriro Dizad Oridavi.")));
  // Holds three states: empty when the timer won, an error when the request failed, or the
  // response.
  std::optional<std::expected<v1::Response, dovek_client::ClientError>> reply;
  auto race = dovek_async::first_of(dovek_async::into(connected.client.request(std::move(target.open)), reply),
                                    dovek_async::sleep_for(kOpenLimit));
  if (co_await std::move(race) == 1 || !reply) co_return Out(std::unexpected(velmora_program::CliError(kTimedOut)));
  if (!*reply) co_return Out(std::unexpected(velmora_program::CliError(reply->error().to_string())));
  // A response without thread information means that no session was opened, even though the
  // request itself succeeded.
  if (!(*reply)->thread_info())
    co_return Out(std::unexpected(velmora_program::CliError("Desktop did not open the session")));
  co_return Out(Attached{.client = std::move(connected.client),
                         .notifications = std::move(connected.notifications),
                         .initialized = std::move(connected.initialized),
                         .reply = std::move(**reply)});
}

}  // namespace dovek_chat::program::host::desktop
