#pragma once

// The sessions that an update's restart must carry on: the stopping daemon writes them to
// `app-server/recovery.json`, the next start takes the file once and reopens them.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "formats/codec_fwd.h"
#include "formats/errors.h"
#include "fs/atomic.h"

namespace dovek_config::paths {
class Paths;
}

namespace dovek_app_server::server {
class Server;
}

namespace dovek_app_server::recovery {

inline constexpr std::string_view kTarget = "dovek_app_server::recovery";

// One session to reopen.
struct Recovered {
  std::string session_id;  // the saved session id: what a resume request names
  bool interrupted = false;
  bool goal = false;
  std::vector<std::string> stopped_processes;

  friend bool operator==(const Recovered&, const Recovered&) = default;
};

// The whole file.
struct Recovery {
  std::vector<Recovered> sessions;

  // Strict: every key required, unknown and repeated keys refused, nothing after the object.
  [[nodiscard]] static std::expected<Recovery, dovek_formats::ReadError> from_json(std::string_view bytes);

  friend bool operator==(const Recovery&, const Recovery&) = default;
};

// The compact text of the file.
std::string to_json(const std::vector<Recovered>& sessions);

// Replaces the file, owner-only and whole; an empty list is written too.
[[nodiscard]] std::expected<void, dovek_fs::atomic::AtomicWriteError> write(const dovek_config::paths::Paths& paths,
                                                                            const std::vector<Recovered>& sessions);

// Reads the file, deletes it, then parses it: a record is acted on at most once, and an
// unreadable file does not return at every start. None when there is nothing to recover.
std::optional<std::vector<Recovered>> take(const dovek_config::paths::Paths& paths);

// What an interrupted session is told so that it carries on.
std::string continuation(const std::vector<std::string>& stopped_processes);

// A session did not come back; nothing is logged without an error.
void warn_unrecovered(std::string_view session_id, const std::optional<std::string>& error);
// A paused goal did not resume.
void warn_goal_paused(const std::optional<std::string>& error);

// What a request of the reopening gets back from the server's own request handling.
struct ErrorReply {
  dovek_protocol::v1::ErrorCode code = dovek_protocol::v1::ErrorCode::Unspecified;
  std::string message;  // empty: the handler gave no answer
};
using Answer = std::expected<dovek_protocol::v1::Response, ErrorReply>;

// A protocol error as the reopening reads it: a code the protocol does not know is Unspecified.
ErrorReply error_reply(const dovek_protocol::v1::Error& error);
// A handler's outcome as the reopening reads it: its protocol error, its reply, or, with
// neither, an error without a message.
Answer answer_of(std::optional<dovek_protocol::v1::Response> reply);

// An in-process connection of the running server: requests go straight to its request handling,
// through the same admission, viewer and handler code as a client's.
class Connection {
 public:
  virtual ~Connection() = default;
  [[nodiscard]] virtual dovek_async::Async<Answer> send_request(dovek_protocol::v1::Request request) = 0;
  // Closes the connection the way a client's disconnect does.
  [[nodiscard]] virtual dovek_async::Async<void> disconnect() = 0;
};
using Connect = std::function<std::unique_ptr<Connection>()>;

// A connection of `server` of its own, attached at the first request: each request goes in as a
// client's frame, and its answer is the response of the same id. It lives with the server, whose
// `connect` it uses.
std::unique_ptr<Connection> server_connection(std::shared_ptr<server::Server> server);

struct ReopenTiming {
  std::chrono::steady_clock::duration turn_deadline = std::chrono::seconds(1800);
  std::chrono::steady_clock::duration turn_retry = std::chrono::seconds(1);
};

// Takes the recovery file (on `blocking`, the server's pool) and brings each session back, one
// after the other, each over a new connection: resumed by its saved session id, its paused goal
// resumed, an interrupted turn continued. Failures are logged per session and never stop the
// others.
[[nodiscard]] dovek_async::Async<void> reopen_sessions(dovek_config::paths::Paths paths, dovek_async::Executor blocking,
                                                       Connect connect, ReopenTiming timing = {});

}  // namespace dovek_app_server::recovery

DOVEK_DECLARE_CODEC(dovek_app_server::recovery::Recovered);
DOVEK_DECLARE_CODEC(dovek_app_server::recovery::Recovery);
