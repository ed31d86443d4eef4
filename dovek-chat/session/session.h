#pragma once

// The interface's handle on the one daemon session it follows: its readiness, the turn this
// client started, the turn ids of inputs sent again, the resume data handed over at the start,
// the mirrors of the thread's tools and settings, the results of ended turns and the task that
// keeps the session open. Shared (std::shared_ptr) by the interface, the route and the hosts, all
// on the loop the session was made on: its state takes no lock.

#include <any>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/serial.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/session/loop_result.h"
#include "dovek-chat/session/owner.h"
#include "dovek-chat/session/settings.h"
#include "dovek-chat/session/state.h"
#include "dovek-chat/session/tools.h"
#include "dovek-client/cancel.h"
#include "dovek-client/client.h"

namespace dovek_chat::session {

// One file the user attached to a message.
struct Attachment {
  std::string name;
  std::string media_type;
  std::string content;  // the bytes
};

// A user message to send as a new turn.
struct Message {
  std::string id;  // a lowercase hyphenated UUID
  std::string text;
  std::vector<Attachment> attachments;
};

// The largest number of attachments of one message, and their largest total size.
inline constexpr size_t kMaxAttachments = 10;
inline constexpr uint64_t kMaxAttachmentBytes = 52'428'800;
// The size of one upload piece and of one hashing step.
inline constexpr size_t kChunkBytes = 262'144;

// The texts of refused and failed turn starts.
inline constexpr std::string_view kExternalAttachments = "Attachments are not supported in external agent sessions";
inline constexpr std::string_view kBadMessageId = "The message ID is invalid";
inline constexpr std::string_view kTooManyAttachments = "A message can carry at most 10 attachments";
inline constexpr std::string_view kAttachmentsTooLarge = "This message's attachments are larger than 50 MiB together";
inline constexpr std::string_view kTurnNotStarted = "The Dovek server did not start the turn";
inline constexpr std::string_view kNoSettings = "The Dovek server did not report this session's settings";

// The refusals checked before anything of a message is sent, in their order; `backend` is the
// session's backend kind, read only for a message with attachments.
std::optional<Failure> check_message(const Message& message, std::optional<dovek_protocol::v1::Backend> backend);

// The import id of attachment `index` of the message `message_id`: the version-5 UUID named
// "attachment-{index}" in the message's UUID as namespace.
std::string import_id(const std::string& message_id, size_t index);
// The SHA-256 of `content` as 64 lowercase hex digits, fed in kChunkBytes steps with a yield to
// the runtime after each.
[[nodiscard]] dovek_async::Async<std::string> sha256_hex(const std::string& content);

// The requested values of a settings change (the change future itself belongs to the hosts).
struct SettingsChange {
  std::optional<std::string> model;
  dovek_protocol::v1::ThreadSettingsUpdateRequest request;
};
// What the settings-change future owns: a reader of the readiness that counts the current
// version as seen, a copy of the settings mirror and the change.
struct SettingsChangeStart {
  ReadyWatch ready;
  uint64_t seen = 0;
  dovek_chat::session::settings::SharedSettings settings;
  SettingsChange change;
};

// What the interface asks the chat to open: a saved session by its id, or what `launch` starts.
struct OpenRequest {
  std::string session_id;
  std::optional<dovek_protocol::v1::Request> launch;
};
// Why an open failed: the daemon client's error, or another failure's text (logged, not shown).
using OpenError = std::variant<dovek_client::ClientError, std::string>;
// The chat's way of opening another session.
using Opener = std::function<dovek_async::Async<std::expected<OpenedSession, OpenError>>(OpenRequest)>;

class ServerSession {
 public:
  struct Options {
    app::event::AppEventSender events;
    bool desktop_managed = false;
    // The resume data the daemon returned when this session was opened by resuming it.
    std::any resumed;
  };
  explicit ServerSession(Options options);
  // Aborts the session's task.
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // The ready session's id; none before it is ready and after it ended.
  std::optional<std::string> session_id() const;
  std::optional<dovek_tui::server_session::Reach> reach() const;
  // The interface now follows another thread or session; a record without a viewer token keeps
  // the current one when the thread stays the same.
  void moved_to(dovek_client::SessionClient client, const dovek_protocol::v1::ThreadInfo& info,
                dovek_tui::server_session::Reach reach);
  // Aborts the task and makes the readiness final with `message`, which it returns.
  std::string ended(std::string message);
  // The resume data, handed over once.
  std::any take_resumed();
  // The input of turn `turn_id` was sent again and now runs as `server_turn_id`.
  void sent_again(const std::string& turn_id, const std::string& server_turn_id);
  // The server turn id recorded for `turn_id`, else `turn_id` itself.
  std::string server_turn_id(const std::string& turn_id) const;
  // The next follow-up suggestion request's number (from 1).
  uint64_t next_suggestion_request() { return ++suggestion_requests_; }
  // Replaces the record of the turn this client started.
  void own_turn(std::optional<std::string> turn, bool pending);
  OwnTurn own() const;
  // Whether the daemon's start of `turn_id` is this client's turn: the known one, or the first
  // start without a cause while a start is pending, which becomes the known one.
  bool take_started(const std::string& turn_id, bool caused);
  // Whether events of `turn_id` belong to this client's turn (any while a start is pending).
  bool owns(const std::string& turn_id) const;
  // Whether `turn_id` is a turn this client gave up before the daemon answered its start: none of
  // it is shown, nor followed as another viewer's turn.
  bool given_up(const std::string& turn_id) const;
  // The end of `turn_id` was heard: whether it was a given-up turn, forgotten now.
  bool end_given_up(const std::string& turn_id);
  // The goal of the latest mirrored settings.
  std::optional<dovek_protocol::v1::Goal> goal_now() const;
  // Everything the settings-change future needs, captured now.
  SettingsChangeStart change_settings(SettingsChange change) const;

  // The chat's opener; a session without one cannot open another.
  void set_opener(Opener opener);
  const Opener& opener() const { return opener_; }
  // The session opened for the interface to switch to; a second one replaces the first.
  void set_pending_switch(OpenedSession opened);
  std::optional<OpenedSession> take_pending_switch();

  // Turns on the MCP notices of the tools mirror (once, at start).
  void with_mcp_notices();
  uint64_t mcp_dialog_version() const;
  dovek_tui::server_session::tools::McpDialogSnapshot mcp_dialog_snapshot() const;

  // Waits until the session is ready: its record, or the failure every request then reports.
  [[nodiscard]] dovek_async::Async<std::expected<Ready, ServerTurnError>> wait_ready();
  // Sends `message` as a new turn (uploading its attachments first) and follows the turn to its
  // end. No failure when the turn completed, or the cancellation came before the turn started.
  [[nodiscard]] dovek_async::Async<std::optional<Failure>> start_turn(Message message,
                                                                      dovek_client::cancel::Cancellation cancel);
  // Runs `command` in the session's shell on the server as a turn of this client whose input id
  // is `id`, and follows it to its end; as start_turn otherwise.
  [[nodiscard]] dovek_async::Async<std::optional<Failure>> run_shell(std::string id, std::string command,
                                                                     dovek_client::cancel::Cancellation cancel);
  // Compacts the session's context on the server as a turn of this client whose input id is
  // `id`, and follows it to its end; as start_turn otherwise.
  [[nodiscard]] dovek_async::Async<std::optional<Failure>> compact(std::string id,
                                                                   dovek_client::cancel::Cancellation cancel);
  // start_turn with a failure as the error the user sees.
  [[nodiscard]] dovek_async::Async<std::expected<void, TurnError>> send_message(
      Message message, dovek_client::cancel::Cancellation cancel);
  // Waits for the result of `turn_id` of `thread_id`; a cancellation asks the daemon once to
  // interrupt the turn and waits on for its result. `since`: a mark of the results taken before
  // the turn was asked for, so that a connection lost meanwhile ends the wait too.
  [[nodiscard]] dovek_async::Async<std::optional<Failure>> turn_result(std::string thread_id, std::string turn_id,
                                                                       dovek_client::cancel::Cancellation cancel,
                                                                       std::optional<uint64_t> since = std::nullopt);

  // Shared state, for the route, the task and the hosts.
  const ReadyWatch& ready() const { return ready_; }
  const dovek_chat::session::settings::SharedSettings& settings() const { return settings_; }
  const dovek_chat::session::tools::SharedTools& tools() const { return tools_; }
  // The activity record, kept current by the route.
  dovek_chat::session::activity::State& activity();
  dovek_chat::session::activity::State activity_now() const { return activity_; }
  TurnResults& results() { return results_; }
  const app::event::AppEventSender& events() const { return events_; }
  bool desktop_managed() const { return desktop_managed_; }
  // The line of turns: one turn start or followed turn holds the session at a time, in the
  // order they asked.
  const dovek_async::Serial& turns() const { return turns_; }
  // Up while the daemon has accepted the running turn this client started or follows.
  bool turn_running() const { return running_.load(); }
  void set_turn_running(bool up) { running_.store(up); }
  // The session's task: aborted by `ended`, by `abort_task` and when the session goes.
  void set_task(std::function<void()> abort);
  void abort_task();

 private:
  // Sends `request`, which starts a turn with the input `id`, in its turn; `accepted` runs
  // once the server has started it.
  [[nodiscard]] dovek_async::Async<std::optional<Failure>> run_own(Ready ready, std::string id,
                                                                   dovek_protocol::v1::Request request,
                                                                   dovek_client::cancel::Cancellation cancel,
                                                                   std::function<void()> accepted);
  // Waits for the session to be ready (none when cancelled first), then runs the request made for
  // its thread as run_own does.
  [[nodiscard]] dovek_async::Async<std::optional<Failure>> run_once_ready(
      std::string id, dovek_client::cancel::Cancellation cancel,
      std::function<dovek_protocol::v1::Request(const std::string& thread_id)> make_request);

  LoopOwner owner_;
  ReadyWatch ready_;
  dovek_chat::session::settings::SharedSettings settings_;
  dovek_chat::session::tools::SharedTools tools_;
  dovek_chat::session::activity::State activity_;
  OwnTurn own_;
  // The turns of starts given up before their reply, and whether such a reply is still due; the
  // task that waits for that reply holds them too.
  struct GivenUp {
    bool start_due = false;
    std::set<std::string> turns;
  };
  std::shared_ptr<GivenUp> given_up_ = std::make_shared<GivenUp>();
  TurnResults results_;
  app::event::AppEventSender events_;
  bool desktop_managed_;
  dovek_async::Serial turns_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> suggestion_requests_{0};
  std::map<std::string, std::string> turn_ids_;
  std::any resumed_;
  std::function<void()> abort_task_;
  Opener opener_;
  std::optional<OpenedSession> pending_switch_;
};

}  // namespace dovek_chat::session
