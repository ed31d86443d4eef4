#pragma once

// A loaded session as the hub and the viewers see it, whichever engine runs it: the program's own
// (a live session) or an external coding agent. The hub files it under its thread id, finds it by
// its saved session's id and account, unloads it when nobody watches and it has nothing to do,
// and shuts it down at the end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "dovek-app-server/backend/session_loop.h"

namespace dovek_protocol::v1 {
struct Accepted;
struct Error;
struct ThreadInfo;
struct ThreadRewindRequest;
struct ThreadSettings;
struct ThreadSettingsUpdateRequest;
struct ThreadStartRequest;
struct TurnInterruptRequest;
struct TurnStartRequest;
struct TurnStartResponse;
struct TurnSteerRequest;
struct WorkingSession;
}  // namespace dovek_protocol::v1
namespace dovek_app_server::live {
class LiveSession;
class ImportClaims;
struct TurnHost;
}  // namespace dovek_app_server::live
namespace dovek_app_server::backend::external {
class Agent;
class ExternalSession;
}  // namespace dovek_app_server::backend::external
namespace dovek_app_server::approval {
class RemoteApprovalPrompter;
}
namespace dovek_app_server::user_input {
class RemoteUserInputPrompter;
}
namespace dovek_app_server::subscribers {
class Subscribers;
}
namespace dovek_app_server::canvas_recovery {
struct OpenCanvas;
}
namespace dovek_app_server::error {
class Error;
}
namespace dovek_async {
class Waiters;
}

namespace dovek_app_server::backend {

enum class Kind : uint8_t { Live, External };

// What a request on a session asks of the connection that sends it, made only when the session
// asks.
class Requester {
 public:
  virtual ~Requester() = default;
  // What a turn of the program's own engine needs of the server and of the connection.
  virtual live::TurnHost turn_host() const = 0;
  // The connection's attachment uploads a turn's input claims.
  virtual std::shared_ptr<const live::ImportClaims> turn_claims() const = 0;
  // The client answers an external agent's native approvals itself.
  virtual bool external_interactive() const = 0;
  // An external agent's session is used only under the account it belongs to: "This session
  // belongs to another account" (code 3), or the sign-in's failure (code 6).
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> check_account(
      std::string account) const = 0;
};

// The answer to a request a session's engine does not serve: "This action is not supported by
// the external agent backend" (code 3).
dovek_protocol::v1::Error not_served();

class Session {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Session() = default;

  virtual Kind kind() const = 0;
  // The key of the hub's table; a new one at every load.
  virtual const std::string& thread_id() const = 0;
  // The saved session's id; the thread id for a session that is not saved.
  virtual const std::string& session_id() const = 0;
  // The account the session belongs to.
  virtual const std::string& account_id() const = 0;
  virtual bool is_side() const = 0;
  // Keeps no saved overlay and unloads when its last client leaves; left off the stage.
  virtual bool is_transient() const { return false; }
  virtual const subscribers::Subscribers& subscribers() const = 0;
  // Removes `client` from the subscribers; the last one to leave starts the session's idle time. On
  // the session's loop.
  virtual void unsubscribe(uint64_t client) const = 0;

  // Work that keeps it loaded: a live session's pending work, an external session's active or
  // pending turn.
  virtual bool is_working() const = 0;
  // Since when it has had no subscriber: its load, then the moment the last one left. None while
  // that is unknown or unreadable: such a session is not idle.
  [[nodiscard]] virtual dovek_async::Async<std::optional<Instant>> idle_since() const;
  // A turn is running or being prepared.
  virtual bool turn_running() const = 0;
  // Its working summary while it has work in progress.
  [[nodiscard]] virtual dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> keeps_loaded() const = 0;
  // Ends it; failures stay inside the session.
  [[nodiscard]] virtual dovek_async::Async<void> shut_down() const = 0;

  // What an upgrade and a retirement ask of a session beyond the above. These defaults answer
  // for a session with no goal, no queued work and no canvas previews (an external agent's).
  virtual bool goal_is_active() const { return false; }
  // Starts the work it has queued.
  virtual void resume_work() const {}
  // Its open canvases that its saved history knows (canvas_recovery::retire_canvases).
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>>
  canvases_to_hand_over() const;
  // Stops its canvas preview servers; the failure's text.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> retire_previews() const;
  // Its working summary with the preview servers of its canvas manager left out.
  [[nodiscard]] virtual dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> work_besides_previews()
      const;

  // The session of the program's own engine, for the requests only that engine serves; this
  // default is the answer of a session without one (not_served).
  [[nodiscard]] virtual std::expected<std::shared_ptr<const live::LiveSession>, dovek_protocol::v1::Error> own_engine()
      const;
  // The requests on a running conversation, each engine's own; these defaults: not_served.
  [[nodiscard]] virtual dovek_async::Async<
      std::expected<dovek_protocol::v1::TurnStartResponse, dovek_protocol::v1::Error>>
  start_turn(const Requester& from, dovek_protocol::v1::TurnStartRequest request) const;
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>>
  steer_turn(const Requester& from, dovek_protocol::v1::TurnSteerRequest request) const;
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>>
  rewind_turn(const Requester& from, dovek_protocol::v1::ThreadRewindRequest request) const;
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_protocol::v1::Accepted, dovek_protocol::v1::Error>>
  interrupt_turn(dovek_protocol::v1::TurnInterruptRequest request) const;
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_protocol::v1::ThreadSettings, dovek_protocol::v1::Error>>
  update_settings(const Requester& from, dovek_protocol::v1::ThreadSettingsUpdateRequest request) const;

  // Where its tools ask their approvals and questions of the attached viewer; none (this
  // default) for a session that asks none.
  virtual const approval::RemoteApprovalPrompter* viewer_approvals() const { return nullptr; }
  virtual const user_input::RemoteUserInputPrompter* viewer_questions() const { return nullptr; }
  // The model provider of the program's own engine; none (this default) for another engine.
  virtual std::optional<std::string> own_provider() const { return std::nullopt; }
  // The external agent that runs it, asked for its own commands and skills; none (this default)
  // for a session that no agent runs.
  [[nodiscard]] virtual dovek_async::Async<std::shared_ptr<external::Agent>> agent() const;
  // The external agent's session it is, for a resume that attaches to it; none (this default)
  // for another engine's.
  virtual std::shared_ptr<const external::ExternalSession> agent_session() const { return nullptr; }
  // The start of the fresh conversation that takes its place at a clear, when a clear is a new
  // start in its folder under its settings; none (this default) when it clears its own way.
  [[nodiscard]] virtual dovek_async::Async<std::optional<dovek_protocol::v1::ThreadStartRequest>> fresh_start() const;
  // The thread as the stage lists it, with the settings published now; this default: its two ids.
  [[nodiscard]] virtual dovek_async::Async<dovek_protocol::v1::ThreadInfo> listed_thread() const;
  // The saved transcript the stage reads its activity from, when something is saved and the
  // conversation is free to look at now; none (this default) otherwise.
  [[nodiscard]] virtual dovek_async::Async<std::optional<std::filesystem::path>> listed_transcript() const;
  // Its open side conversation; none (this default) for a session that keeps none.
  [[nodiscard]] virtual dovek_async::Async<std::shared_ptr<const Session>> side_conversation() const;

  // Empties its side-conversation slot and gives what it held; none for a session that keeps no
  // side conversation, as this default.
  [[nodiscard]] virtual dovek_async::Async<std::shared_ptr<const Session>> take_side() const;

  // The loop it was made on, which runs what only it touches.
  const SessionLoop& loop() const { return on_loop_.loop(); }

  // A request that uses the session until its reply holds a use; a deletion retires the session
  // only while no use is held, and never waits for one, so it never queues behind work on it.
  // Both are given back when they go.
  class Use;
  class Retirement;
  // Attaching a viewer waits until no use is held, and holds new uses back meanwhile: the new
  // viewer comes only after the requests in flight for the session have replied.
  class Attachment;
  // Waits while a deletion retires the session or a viewer is being attached.
  [[nodiscard]] dovek_async::Async<Use> begin_use() const;
  // None while a use is held, a viewer is being attached or another retirement runs.
  [[nodiscard]] dovek_async::Async<std::optional<Retirement>> try_retire() const;
  // Waits until no use is held and no retirement runs.
  [[nodiscard]] dovek_async::Async<Attachment> begin_attach() const;

  // A session so marked is unloaded as soon as its last viewer leaves, and is never deleted as
  // idle. False when a session is made.
  bool unload_on_detach() const { return unload_on_detach_.load(std::memory_order_acquire); }
  void mark_unload_on_detach() const { unload_on_detach_.store(true, std::memory_order_release); }

 protected:
  // Made on `loop`: by default the calling thread's.
  explicit Session(SessionLoop loop = SessionLoop());
  // The last subscriber has left now.
  void mark_idle() const;

 public:
  // The uses and the retirement, on the session's loop.
  struct LoopState;

 private:
  SessionActor<LoopState> on_loop_;
  mutable std::atomic<bool> unload_on_detach_{false};
};

struct Session::LoopState {
  LoopState();
  Instant idle_since;
  size_t uses = 0;
  bool retiring = false;
  size_t attaching = 0;
  // Told when a retirement or an attachment ends, and when the last use goes.
  std::shared_ptr<dovek_async::Waiters> retired;
};

class Session::Use {
 public:
  explicit Use(SessionActor<LoopState> on_loop) : on_loop_(std::move(on_loop)) {}
  Use(Use&& o) noexcept : on_loop_(std::exchange(o.on_loop_, std::nullopt)) {}
  Use& operator=(Use&&) = delete;
  ~Use();

 private:
  std::optional<SessionActor<LoopState>> on_loop_;
};

class Session::Attachment {
 public:
  explicit Attachment(SessionActor<LoopState> on_loop) : on_loop_(std::move(on_loop)) {}
  Attachment(Attachment&& o) noexcept : on_loop_(std::exchange(o.on_loop_, std::nullopt)) {}
  Attachment& operator=(Attachment&&) = delete;
  ~Attachment();

 private:
  std::optional<SessionActor<LoopState>> on_loop_;
};

class Session::Retirement {
 public:
  explicit Retirement(SessionActor<LoopState> on_loop) : on_loop_(std::move(on_loop)) {}
  Retirement(Retirement&& o) noexcept : on_loop_(std::exchange(o.on_loop_, std::nullopt)) {}
  Retirement& operator=(Retirement&&) = delete;
  ~Retirement();

 private:
  std::optional<SessionActor<LoopState>> on_loop_;
};

}  // namespace dovek_app_server::backend
