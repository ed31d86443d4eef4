#pragma once

// The chat's opening of a session for its interface: connect through the chat host, list the
// session's background shells, gather what already arrived, and read its past transcript from
// the local session store (a session on the Dovek daemon or in this terminal) or from the server
// page by page (one on the desktop application's server, dovek-client/history.h). Also the
// interface's session task over these opens, which opens a lost session again.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/program/host.h"
#include "dovek-chat/session/recover.h"
#include "dovek-chat/session/state.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/format/storage_error.h"
#include "session-store/reader.h"
#include "velmora-program/error.h"

namespace dovek_chat::program::server_session {

// The saved transcript of `session_id` (a unique prefix of at least 6 characters will do), loaded
// whole; none when no saved session matches. Any other failure of the store is returned.
[[nodiscard]] std::expected<std::optional<dovek_session_store::reader::LoadedSession>,
                            dovek_session_store::format::StorageError>
load_local_history(const dovek_config::paths::Paths& paths, std::string_view session_id);

// How the interface shows where a session is reached.
dovek_tui::server_session::Reach reach_of(const host::ServerTarget& target);

// A session a connect step opened, where, and the notifications taken off its queue so far.
struct SessionConnection {
  host::OpenedSession opened;
  host::ServerTarget target;
  std::vector<dovek_protocol::v1::Notification> buffered;

  // The session's thread as the server opened it (every open of the host checks there is one).
  const dovek_protocol::v1::ThreadInfo& info() const { return *opened.reply.thread_info(); }
};

// The texts of the steers of `thread_id` among `notifications`, in order.
std::vector<std::string> steer_texts(const std::vector<dovek_protocol::v1::Notification>& notifications,
                                     std::string_view thread_id);

// What sync_background_shells hands back: the session with its grown backlog, the value kept
// beside it untouched, and the texts gathered for the session.
template <class Beside>
struct Synced {
  SessionConnection session;
  Beside beside;
  std::vector<std::string> texts;
};

using LocalTranscript = std::optional<dovek_session_store::reader::LoadedSession>;

// Asks the server for the session's background shells (only the success of the answer counts),
// then moves what the notification queue already holds to the backlog and gathers the steer
// texts of the session from the whole backlog. On failure the session and the value go.
[[nodiscard]] dovek_async::Async<std::expected<Synced<LocalTranscript>, dovek_chat::session::ServerTurnError>>
sync_background_shells(SessionConnection session, LocalTranscript beside);

// A session opened for the interface with what it already has to show.
struct OpenedSession {
  SessionConnection connection;
  // The transcript loaded from the local store, when one was.
  LocalTranscript transcript;
  // The texts of sync_background_shells.
  std::vector<std::string> texts;
  // The history read from the server, only when it came from there.
  std::optional<std::vector<dovek_protocol::v1::HistoryItem>> history;
};

// sync_background_shells as the open's last step; the history stays absent.
[[nodiscard]] dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>> finish_open(
    SessionConnection connection, LocalTranscript transcript);

// What the interface asks to open.
struct OpenRequest {
  enum class Kind : uint8_t {
    AtReach,             // on the given server, without history
    Primary,             // on the chat's own choice of server (the daemon or this terminal), with history
    AtReachWithHistory,  // on the given server, with history
  };
  Kind kind = Kind::Primary;
  // The server and how to connect to it, for the two reach kinds.
  std::optional<host::ServerTarget> target;
  // As the user or the interface gave it; for the local store a unique prefix will do.
  std::string session_id;
  // The request that opens the session when it is not a plain resume of `session_id`: a fresh
  // session's start (which has no history), or a resume that carries a viewer token.
  std::optional<dovek_protocol::v1::Request> launch;
};

// Opens the session of `request` and reads its history from where it lives; the local store's
// file work runs on `blocking`. `events` is held until the open ends.
[[nodiscard]] dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>> open_session(
    std::shared_ptr<host::ChatHost> host, dovek_config::paths::Paths paths, app::event::AppEventSender events,
    dovek_async::Executor blocking, OpenRequest request);

// The interface's open route: each call opens with clones of what the route captured.
using OpenRoute =
    std::function<dovek_async::Async<std::expected<OpenedSession, velmora_program::CliError>>(OpenRequest)>;
OpenRoute open_route(std::shared_ptr<host::ChatHost> host, dovek_config::paths::Paths paths,
                     app::event::AppEventSender events, dovek_async::Executor blocking);

// A session whose connection to its server was lost.
struct LostSession {
  std::string session_id;
  // The server it was open on.
  host::ServerTarget target;
  std::optional<std::string> viewer_token;
  std::optional<dovek_protocol::v1::Backend> backend;
};

// Opens a lost session again: a desktop session on its desktop server; a chat forced into the
// terminal there; after three recent losses in the terminal at once ("keeps going away");
// otherwise after the link's back-off, on the daemon with the terminal as fallback.
[[nodiscard]] dovek_async::Async<std::expected<host::OpenedSession, velmora_program::CliError>> reopen_after_loss(
    std::shared_ptr<host::ChatHost> host, LostSession lost);

// Told the transcript a task's first open loaded from the local store (none when it loaded none),
// on the task's loop before the session is ready.
using TranscriptRead = std::function<void(LocalTranscript)>;

// The interface's session task for one open, not yet started: its opening is `open_session`, and
// a lost connection opens the session again with `reopen_after_loss`.
using TaskOpener =
    std::function<dovek_chat::session::recover::Inputs(OpenRequest, dovek_chat::session::route::RouteState)>;
TaskOpener session_tasks(std::shared_ptr<host::ChatHost> host, dovek_config::paths::Paths paths,
                         app::event::AppEventSender events, dovek_async::Executor blocking, TranscriptRead read = {});

}  // namespace dovek_chat::program::server_session
