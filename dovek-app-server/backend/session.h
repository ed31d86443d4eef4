#pragma once

// A loaded session as the hub and the viewers see it, whichever engine runs it: the program's own
// (a live session) or an external coding agent. The hub files it under its thread id, finds it by
// its saved session's id and account, unloads it when nobody watches and it has nothing to do,
// and shuts it down at the end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "async/lock.h"

namespace dovek_protocol::v1 {
struct WorkingSession;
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

namespace dovek_app_server::backend {

enum class Kind : uint8_t { Live, External };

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
  // Removes `client` from the subscribers; the last one to leave starts the session's idle time.
  virtual void unsubscribe(uint64_t client) const = 0;

  // Work that keeps it loaded: a live session's pending work, an external session's active or
  // pending turn.
  virtual bool is_working() const = 0;
  // Since when it has had no subscriber: its load, then the moment the last one left. None while
  // that is unknown or unreadable: such a session is not idle.
  virtual std::optional<Instant> idle_since() const = 0;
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

  // Empties its side-conversation slot and gives what it held; none for a session that keeps no
  // side conversation, as this default.
  [[nodiscard]] virtual dovek_async::Async<std::shared_ptr<const Session>> take_side() const;

  // Held shared by the requests that use the session; a deletion takes it exclusively without
  // waiting, so it never queues behind work on the session.
  const dovek_async::RwLock& operation_lock() const { return operation_lock_; }
  // A session so marked is unloaded as soon as its last viewer leaves, and is never deleted as
  // idle. False when a session is made.
  bool unload_on_detach() const { return unload_on_detach_.load(std::memory_order_acquire); }
  void mark_unload_on_detach() const { unload_on_detach_.store(true, std::memory_order_release); }

 private:
  dovek_async::RwLock operation_lock_;
  mutable std::atomic<bool> unload_on_detach_{false};
};

}  // namespace dovek_app_server::backend
