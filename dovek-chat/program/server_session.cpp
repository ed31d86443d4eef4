/*
 * Opens chat sessions on a server, pairs them with their earlier history, and opens them again
 * after a connection is lost. An open runs in stages: connect, pick the history source from the
 * target the host ended up on, then finish by syncing shells and collecting steered texts. Errors
 * travel as std::expected values, and each stage returns early on the first failure. The interface
 * gets either a plain route or a task opener; the latter also supplies a reopener, which shares
 * one record of the session's current target with the first opening. The connection is moved from
 * stage to stage, so anything needed from it must be read before it is handed on.
 */
#include "dovek-chat/program/server_session.h"

#include <limits>
#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "daemon-link/link.h"
#include "dovek-chat/session/owner.h"
#include "dovek-client/history.h"
#include "dovek-protocol/v1/backend.h"
#include "session-store/index.h"

namespace dovek_chat::program::server_session {

namespace v1 = dovek_protocol::v1;
namespace tui = dovek_chat::session;

// Has three outcomes: a loaded session, an empty optional when the store does not know the id, and
// an error for any other storage failure. Callers must keep the last two apart, since only the
// error fails the open.
std::expected<std::optional<dovek_session_store::reader::LoadedSession>, dovek_session_store::format::StorageError>
load_local_history(const dovek_config::paths::Paths& paths, std::string_view session_id) {
  using dovek_session_store::format::StorageError;
  auto file = dovek_session_store::index::resolve_prefix(paths, session_id);
  if (!file) {
    // A session the store has never seen opens without a local transcript.
    if (std::holds_alternative<StorageError::NotFound>(file.error().variant())) return std::nullopt;
    return std::unexpected(std::move(file.error()));
  }
  // The bound is the largest uint64_t, so no smaller position is cut off by it.
  auto loaded = dovek_session_store::reader::load_before(*file, std::numeric_limits<uint64_t>::max());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(*loaded);
}

// Maps the host's target to what the interface displays. The order of the tests matters only for
// the last line: std::get throws std::bad_variant_access for a kind not handled above it, so a new
// kind of target needs its own branch first.
dovek_tui::server_session::Reach reach_of(const host::ServerTarget& target) {
  if (const auto* daemon = std::get_if<host::DaemonTarget>(&target))
    return dovek_tui::server_session::reach::Daemon{daemon->version};
  // A desktop target without a socket is still reported as a desktop, with an empty path.
  if (const auto* desktop = std::get_if<host::desktop::DesktopTarget>(&target))
    return dovek_tui::server_session::reach::Desktop{desktop->socket.value_or(std::filesystem::path())};
  return dovek_tui::server_session::reach::TerminalOnly{std::get<host::TerminalTarget>(target).reason};
}

// Copies the texts in arrival order and leaves the notifications in place, so the session still
// receives them later. With steers for threads A, B, A and thread_id A, the result holds the first
// and third texts.
std::vector<std::string> steer_texts(const std::vector<v1::Notification>& notifications, std::string_view thread_id) {
  std::vector<std::string> texts;
  for (const auto& n : notifications)
    if (const auto* steered = n.turn_steered(); steered && steered->thread_id == thread_id)
      texts.push_back(steered->text);
  return texts;
}

// Takes both arguments by value and gives them back in the result, so on an error the connection
// is dropped with the coroutine. The transcript only passes through.
dovek_async::Async<std::expected<Synced<LocalTranscript>, tui::ServerTurnError>> sync_background_shells(
    SessionConnection session, LocalTranscript beside) {
  using Out = std::expected<Synced<LocalTranscript>, tui::ServerTurnError>;
  // A session of another maker's agent runs no shells of ours, and the server refuses to list
  // them: asking would fail every such session's opening.
  const auto& settings = session.info().settings;
  // Missing settings count as a session of ours, so the shells are asked for then too.
  if (!settings || !v1::external_agent(settings->backend)) {
    v1::Request request;
    request.set_shell_list_request().thread_id = session.info().thread_id;
    auto op = session.opened.client.request(std::move(request));
    auto reply = co_await std::move(op);
    // Only a failure of the reply matters here; its content is not read.
    if (!reply) co_return Out(std::unexpected(tui::ServerTurnError::from_client(reply.error())));
  }
  // Only what the queue already holds; nothing is waited for.
  if (session.opened.notifications) {
    // Draining comes after the awaited request, so notifications queued during that wait are
    // included. They are appended behind those already buffered, which keeps arrival order.
    v1::Notification n;
    while (session.opened.notifications.try_next(n)) session.buffered.push_back(std::move(n));
  }
  // Must run before the return below, which moves the session and its buffer away.
  auto texts = steer_texts(session.buffered, session.info().thread_id);
  co_return Out(Synced<LocalTranscript>{std::move(session), std::move(beside), std::move(texts)});
}

// The common last stage of every open and reopen. It leaves history empty; the desktop path in
// open_session fills it in afterwards.
dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>> finish_open(SessionConnection connection,
                                                                                        LocalTranscript transcript) {
  using Out = std::expected<OpenedSession, velmora_program::CliError>;
  auto op = sync_background_shells(std::move(connection), std::move(transcript));
  auto synced = co_await std::move(op);
  if (!synced) co_return Out(std::unexpected(velmora_program::CliError(synced.error().message)));
  co_return Out(OpenedSession{.connection = std::move(synced->session),
                              .transcript = std::move(synced->beside),
                              .texts = std::move(synced->texts),
                              .history = std::nullopt});
}

namespace {

using Opened = std::expected<OpenedSession, velmora_program::CliError>;
using HostOpened = std::expected<host::OpenedSession, velmora_program::CliError>;

v1::Request resume_request(std::string session_id, std::optional<std::string> viewer = std::nullopt,
                           std::optional<v1::Backend> backend = std::nullopt) {
  v1::Request request;
  auto& resume = request.set_thread_resume_request();
  resume.session_id = std::move(session_id);
  resume.viewer_token = std::move(viewer);
  resume.backend = backend;
  return request;
}

// The target a host open just remembered; `fallback` when there is none.
host::ServerTarget opened_target(host::ChatHost& host, std::optional<host::ServerTarget> fallback) {
  // The host's own record wins, because the open may have landed elsewhere than asked. For
  // example, a request for a daemon that ended in the terminal yields the terminal target, not the
  // fallback.
  if (auto target = host.current_target()) return std::move(*target);
  if (fallback) return std::move(*fallback);
  return host::TerminalTarget{};
}

// Connects by the request's kind: on its target, or on the chat's primary server.
dovek_async::Async<HostOpened> connect(std::shared_ptr<host::ChatHost> host, const OpenRequest& request) {
  // The launch request is copied, not moved, because open_session reads the same OpenRequest again
  // once connected. That request is held by reference, so it must outlive this coroutine.
  auto open = request.launch ? *request.launch : resume_request(request.session_id);
  if (request.kind == OpenRequest::Kind::Primary || !request.target) {
    auto op = host::open_session(host, std::move(open));
    co_return co_await std::move(op);
  }
  auto op = host::open_on_target(host, *request.target, host::complete_request(std::move(open), *host));
  co_return co_await std::move(op);
}

}  // namespace

dovek_async::Async<Opened> open_session(std::shared_ptr<host::ChatHost> host, dovek_config::paths::Paths paths,
                                        app::event::AppEventSender events, dovek_async::Executor blocking,
                                        OpenRequest request) {
  // Held until the open ends, as the interface's receiver expects of a route.
  const app::event::AppEventSender held = std::move(events);
  auto connect_op = connect(host, request);
  auto connected = co_await std::move(connect_op);
  if (!connected) co_return Opened(std::unexpected(std::move(connected.error())));
  SessionConnection connection{
      .opened = std::move(*connected), .target = opened_target(*host, request.target), .buffered = {}};
  // A launch that resumes a saved session is not fresh and goes on to load history, as does a
  // request with no launch at all.
  const bool fresh = request.launch && !host::resumes_saved_session(*request.launch);
  if (request.kind == OpenRequest::Kind::AtReach || fresh) {
    auto op = finish_open(std::move(connection), std::nullopt);
    co_return co_await std::move(op);
  }
  // Tests the target actually reached, not the requested one, since that decides who holds the
  // history.
  if (std::holds_alternative<host::desktop::DesktopTarget>(connection.target)) {
    // The desktop application's server keeps the history; the local store has none of it.
    auto read = dovek_client::history::read_all(connection.opened.client, connection.info().thread_id);
    // The history is read while the connection is still held here; finish_open takes it over next.
    // A failed read fails the whole open.
    auto items = co_await std::move(read);
    if (!items) co_return Opened(std::unexpected(velmora_program::CliError(items.error().to_string())));
    auto op = finish_open(std::move(connection), std::nullopt);
    auto opened = co_await std::move(op);
    if (opened) opened->history = std::move(*items);
    co_return opened;
  }
  // File reading runs on the blocking executor. The lambda may capture by reference because paths
  // and request live in this coroutine's frame, which stays suspended until the load is done. A
  // launch that resumes must still carry its id in session_id, as that is what the load looks up.
  auto load = dovek_async::run_blocking(std::move(blocking),
                                        [&paths, &request] { return load_local_history(paths, request.session_id); });
  auto loaded = co_await std::move(load);
  if (!loaded) co_return Opened(std::unexpected(velmora_program::CliError(loaded.error().message())));
  auto op = finish_open(std::move(connection), std::move(*loaded));
  co_return co_await std::move(op);
}

OpenRoute open_route(std::shared_ptr<host::ChatHost> host, dovek_config::paths::Paths paths,
                     app::event::AppEventSender events, dovek_async::Executor blocking) {
  // The captures are copied on each call, so one route can open many sessions.
  return [host = std::move(host), paths = std::move(paths), events = std::move(events), blocking = std::move(blocking)](
             OpenRequest request) { return open_session(host, paths, events, blocking, std::move(request)); };
}

namespace {

// A session of ours that has not written its first record yet: no server can open it again.
bool never_saved(const host::ChatHost& host, const LostSession& lost) {
  // An unknown backend is treated as ours and goes on to the store lookup.
  if (lost.backend && *lost.backend != v1::Backend::Velmora) return false;
  // A desktop keeps its sessions in its own store.
  if (std::holds_alternative<host::desktop::DesktopTarget>(lost.target)) return false;
  auto found = dovek_session_store::index::resolve_prefix(host.paths, lost.session_id);
  // Only a definite NotFound counts as never saved. Any other lookup error gives false, so the
  // session is resumed rather than replaced by an empty one.
  return !found && std::holds_alternative<dovek_session_store::format::StorageError::NotFound>(found.error().variant());
}

}  // namespace

// Chooses first what to ask for, a fresh start or a resume, and then where to ask: the same
// desktop, the terminal after a failed back-off, or the host's usual choice.
dovek_async::Async<HostOpened> reopen_after_loss(std::shared_ptr<host::ChatHost> host, LostSession lost) {
  v1::Request request;
  if (never_saved(*host, lost)) {
    // Nothing was said in it yet: a fresh session takes its place, as the chat starts one.
    auto& start = request.set_thread_start_request();
    // Without a loaded config, the model and provider are left unset in the request.
    if (host->config) {
      start.model = host->config->default_model;
      start.provider = host->config->default_model_provider;
    }
  } else {
    // Moves out the id and token only; lost.target is still needed below.
    request = resume_request(std::move(lost.session_id), std::move(lost.viewer_token), lost.backend);
  }
  // A desktop session goes back to its own desktop and never falls through to the daemon or
  // terminal.
  if (std::holds_alternative<host::desktop::DesktopTarget>(lost.target)) {
    auto op = host::open_on_target(host, std::move(lost.target), host::complete_request(std::move(request), *host));
    co_return co_await std::move(op);
  }
  if (!host->terminal_only && host->link) {
    auto back_off = host->link->back_off_after_loss();
    // A value here is a failure, which sends the session to the terminal with that reason
    // attached. An empty result means the daemon can be tried again below.
    if (auto failure = co_await std::move(back_off)) {
      auto op = host::open_in_terminal(host, host::complete_request(std::move(request), *host),
                                       host::TerminalOnlyReason{host::TerminalOnlyReason::Kind::Daemon, *failure});
      co_return co_await std::move(op);
    }
  }
  // A chat forced into the terminal goes there again; otherwise the daemon, or the terminal.
  auto op = host::open_session(host, std::move(request));
  co_return co_await std::move(op);
}

namespace {

using Opening = std::expected<tui::recover::Opened, std::string>;

// Only the connection's parts go on to the task, so a caller that wants the transcript must take
// it out first. Initializers run in order, so info() is read before the client and notifications
// are moved.
tui::recover::Opened into_task(OpenedSession opened) {
  auto& c = opened.connection;
  return tui::recover::Opened{.info = c.info(),
                              .client = std::move(c.opened.client),
                              .notifications = std::move(c.opened.notifications),
                              .buffered = std::move(c.buffered),
                              .reach = reach_of(c.target)};
}

// Where the task's session is open now, shared by its opening and its reopenings: steps of the
// session's task, on its loop.
struct TaskTarget {
  // Empty until a target is requested or an opening succeeds.
  std::optional<host::ServerTarget> target;
  dovek_chat::session::LoopOwner owner;

  void set(host::ServerTarget t) {
    owner.check("a session's target was changed off the session's loop");
    target = std::move(t);
  }
  std::optional<host::ServerTarget> get() const { return target; }
};

dovek_async::Async<Opening> first_opening(dovek_async::Async<Opened> open, std::shared_ptr<TaskTarget> where,
                                          TranscriptRead read) {
  auto opened = co_await std::move(open);
  if (!opened) co_return Opening(std::unexpected(opened.error().display()));
  where->set(opened->connection.target);
  // The reader is optional, and when present it is also called for sessions without a local
  // transcript, with an empty value.
  if (read) read(std::move(opened->transcript));
  co_return Opening(into_task(std::move(*opened)));
}

// Passes no transcript on, as the reader was served by the first opening. On failure the shared
// target stays as it was, so a further attempt starts from the last known place.
dovek_async::Async<Opening> reopening(std::shared_ptr<host::ChatHost> host, std::shared_ptr<TaskTarget> where,
                                      LostSession lost) {
  auto op = reopen_after_loss(host, std::move(lost));
  auto reopened = co_await std::move(op);
  if (!reopened) co_return Opening(std::unexpected(reopened.error().display()));
  SessionConnection connection{
      .opened = std::move(*reopened), .target = opened_target(*host, where->get()), .buffered = {}};
  auto finish = finish_open(std::move(connection), std::nullopt);
  auto finished = co_await std::move(finish);
  if (!finished) co_return Opening(std::unexpected(finished.error().display()));
  where->set(finished->connection.target);
  co_return Opening(into_task(std::move(*finished)));
}

}  // namespace

TaskOpener session_tasks(std::shared_ptr<host::ChatHost> host, dovek_config::paths::Paths paths,
                         app::event::AppEventSender events, dovek_async::Executor blocking, TranscriptRead read) {
  return [host = std::move(host), paths = std::move(paths), events = std::move(events), blocking = std::move(blocking),
          read = std::move(read)](OpenRequest request, tui::route::RouteState state) {
    // One record per opened session, kept alive by both coroutines and the reopener. Sharing it
    // between sessions would send one session's reopening to another's target.
    auto where = std::make_shared<TaskTarget>();
    if (request.target) where->set(*request.target);
    // Until the opening says otherwise, the session is shown where it was asked for.
    dovek_tui::server_session::Reach reach =
        request.target ? reach_of(*request.target)
                       : dovek_tui::server_session::Reach(dovek_tui::server_session::reach::Daemon{});
    auto reopener = [host, where](std::string session_id, v1::Backend backend, std::optional<std::string> viewer) {
      // Read at the time of the loss, not when the task was made, so a session that moved is
      // sought where it last was. With no target recorded, the daemon is assumed.
      auto target = where->get();
      LostSession lost{.session_id = std::move(session_id),
                       .target = target ? std::move(*target) : host::ServerTarget(host::DaemonTarget{}),
                       .viewer_token = std::move(viewer),
                       .backend = backend};
      return reopening(host, where, std::move(lost));
    };
    // The request is moved into the opening here, so the target and reach above have to be taken
    // from it first.
    return tui::recover::Inputs{
        .opening = first_opening(open_session(host, paths, events, blocking, std::move(request)), where, read),
        .reopener = tui::recover::Reopener(std::move(reopener)),
        .reach = std::move(reach),
        .state = std::move(state)};
  };
}

}  // namespace dovek_chat::program::server_session
