#pragma once

// The registry of one server's loaded sessions, shared by all its connections: sessions filed by
// thread id and found by their saved session's id and account; one lifecycle hold that loading,
// unloading, reaping and retirement take in turn so they never interleave; an idle reaper on shared
// hubs; the canvas libraries the server opened; the process's completion outbox; and the way in,
// flags and signal with which a stop or a retirement closes the server.
//
// The table and the libraries are immutable maps published whole: readers on any thread take the
// current one without waiting, and a change publishes a new one in its place. A new table shares
// all but the one path it changes with the old one, so filing a session costs the same however
// many are loaded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/admission.h"
#include "async/fwd.h"
#include "async/waiters.h"
#include "dovek-app-server/attachment_imports/imports.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/live/loop_hold.h"

namespace dovek_protocol::v1 {
struct WorkingSession;
}
namespace dovek_async {
template <class T>
class Queue;
}
namespace dovek_app_server::completion_outbox {
class Outbox;
}
namespace dovek_app_server::canvas_recovery {
class Handoff;
}

namespace dovek_app_server::hub {

using SessionHandle = std::shared_ptr<const backend::Session>;

inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kReaperPeriod{15};

// A canvas library the server has opened; its previews are stopped when the server ends.
class CanvasLibrary {
 public:
  virtual ~CanvasLibrary() = default;
  // An error is a sentence for the log.
  [[nodiscard]] virtual dovek_async::Async<std::optional<std::string>> stop_all() const = 0;
};
using LibraryKey = std::pair<std::string, std::string>;

class SessionHub {
 public:
  struct Private;
  SessionHub(Private, std::chrono::nanoseconds idle_timeout, bool is_exclusive,
             std::shared_ptr<canvas_recovery::Handoff> handoff);
  SessionHub(const SessionHub&) = delete;
  SessionHub& operator=(const SessionHub&) = delete;
  ~SessionHub();

  // A hub serving one client for the life of the process: no reaper, no canvas handoff.
  [[nodiscard]] static std::shared_ptr<SessionHub> exclusive();
  // A hub outliving its clients. `handoff` is the canvas-handoff slot of the server.
  [[nodiscard]] static std::shared_ptr<SessionHub> with_idle_timeout(
      std::chrono::nanoseconds idle_timeout, std::shared_ptr<canvas_recovery::Handoff> handoff = nullptr);
  // Starts the reaper of a shared hub on `ex`; it holds the hub weakly and ends at the first tick
  // after the hub has gone. The period is fixed but for tests.
  static void spawn_reaper(const std::shared_ptr<SessionHub>& hub, dovek_async::Executor ex,
                           std::chrono::nanoseconds period = kReaperPeriod);

  // Files the session under its thread id and returns it. A session filed there before is
  // released, not shut down. Once `shutdown` has begun nothing is filed, and none is returned:
  // the session stays the caller's to shut down.
  SessionHandle install(SessionHandle session);
  // Installs the session, or shuts it down when the hub's shutdown has begun; whether it was filed.
  [[nodiscard]] dovek_async::Async<bool> install_or_shut_down(SessionHandle session);
  // The loaded session of that saved session, when it belongs to `account_id`.
  SessionHandle find_loaded(std::string_view session_id, std::string_view account_id) const;
  // The loaded sessions of that saved session, under any account, in the order they were filed;
  // found without walking the others.
  std::vector<SessionHandle> loaded_as(std::string_view session_id) const;
  std::vector<SessionHandle> snapshot_sessions() const;
  // Removes this very session from the table and shuts it down; a newer session filed under the
  // same thread id stays, and nothing is shut down then.
  [[nodiscard]] dovek_async::Async<void> unload(SessionHandle session);
  // Unloads the session at once, on `ex`, if it is idle now (no viewer, no work); otherwise it is
  // left to the reaper. For a client that has just detached.
  static void unload_when_idle(const std::shared_ptr<SessionHub>& hub, const SessionHandle& session,
                               dovek_async::Executor ex);

  // Empties the side slot of `main` and unloads what it held; never fails.
  [[nodiscard]] static dovek_async::Async<void> close_side(std::shared_ptr<SessionHub> hub, SessionHandle main);

  // Held by every load, unload, reap and retirement, and by the handlers that find and install,
  // one after the other in the order they asked. Its turns are kept on the loop of the first that
  // asks.
  using LifecycleHold = live::LoopHold::Held;
  [[nodiscard]] dovek_async::Async<LifecycleHold> lock_lifecycle() const;
  // A ticket that keeps a stop or a retirement from closing the hub until it goes; it waits while
  // one is under way, and there is none once the hub is closed ("The Dovek server is stopping;
  // try again").
  [[nodiscard]] dovek_async::Async<std::optional<dovek_async::Admission::Ticket>> admit() const;
  // The same ticket without waiting, for work a session starts by itself: none while a stop or a
  // retirement holds the way or waits for it.
  std::optional<dovek_async::Admission::Ticket> try_admit() const;

  // A stop's or a retirement's hold of the closed way in: it waits for every admitted request to
  // end, and no request is admitted while it is held.
  class GateHold {
   public:
    bool closed() const { return closing_.is_shut(); }
    // Closes the hub for good.
    void close() { closing_.shut(); }

   private:
    friend class SessionHub;
    explicit GateHold(dovek_async::Admission::Closing closing) : closing_(std::move(closing)) {}
    dovek_async::Admission::Closing closing_;
  };
  [[nodiscard]] dovek_async::Async<GateHold> hold_gate();
  bool is_closed() const;

  // The working summary of every loaded session that has work in progress, in snapshot order.
  [[nodiscard]] dovek_async::Async<std::vector<dovek_protocol::v1::WorkingSession>> working_sessions() const;
  // None on a hub that may not be stopped; otherwise closes the gate and reports the working
  // sessions.
  [[nodiscard]] dovek_async::Async<std::optional<std::vector<dovek_protocol::v1::WorkingSession>>> begin_stop();
  // begin_stop, then raises the stop signal unless an upgrade is under way (its task raises it).
  [[nodiscard]] dovek_async::Async<std::optional<std::vector<dovek_protocol::v1::WorkingSession>>> stop();
  // Asks the server that owns the hub to end. A raise while nobody waits is kept for the next
  // waiter; one raise releases one waiter.
  void raise_stop();
  [[nodiscard]] dovek_async::Async<void> stopped();
  // The end of the server: stops every library's previews, empties the table and shuts every
  // session down, one after the other.
  [[nodiscard]] dovek_async::Async<void> shutdown();

  // The library under `key`, made by `make` the first time the key is used.
  std::shared_ptr<CanvasLibrary> library(const LibraryKey& key,
                                         const std::function<std::shared_ptr<CanvasLibrary>()>& make);
  std::vector<std::shared_ptr<CanvasLibrary>> libraries() const;

  // The process's completion outbox, made under `state_root` on first use and shared after.
  std::shared_ptr<completion_outbox::Outbox> outbox(const std::filesystem::path& state_root);

  std::chrono::nanoseconds idle_timeout() const { return idle_timeout_; }
  bool is_exclusive() const { return is_exclusive_; }
  const std::shared_ptr<canvas_recovery::Handoff>& handoff() const { return handoff_; }
  // The attachment budget and step permits every client of the hub shares.
  const attachment_imports::HostImports& host_imports() const { return host_imports_; }
  // Whether clients may stop or retire this hub: set by the daemon and the parent-host link,
  // before the server serves any request; never on the in-process chat's hub.
  bool stoppable() const { return stoppable_.load(std::memory_order_acquire); }
  void set_stoppable() { stoppable_.store(true, std::memory_order_release); }
  // Set once, by the first stop that asks for an upgrade; true for that caller only.
  bool begin_upgrade() { return !upgrading_.exchange(true, std::memory_order_acq_rel); }
  bool upgrading() const { return upgrading_.load(std::memory_order_acquire); }

 private:
  static dovek_async::Async<void> reap(std::weak_ptr<SessionHub> weak, std::chrono::nanoseconds period);
  static dovek_async::Async<void> unload_if_idle(std::shared_ptr<SessionHub> hub,
                                                 std::weak_ptr<const backend::Session> weak);
  // Removes this very session from the table; false when another one is filed under its thread
  // id, or none. `unloading` counts it as being shut down.
  bool take_out(const SessionHandle& session, bool unloading);
  // The sessions of the table that are idle now, in snapshot order.
  [[nodiscard]] dovek_async::Async<std::vector<SessionHandle>> idle_sessions() const;

  const std::chrono::nanoseconds idle_timeout_;
  const bool is_exclusive_;
  const std::shared_ptr<canvas_recovery::Handoff> handoff_;

  // The loaded sessions by thread id, an immutable value whose copies share their branches.
  class Table;
  std::atomic<std::shared_ptr<const Table>> sessions_;
  // Set by `shutdown` before it takes the table, so that no session is filed after.
  std::atomic<bool> shutting_down_{false};
  // Sessions taken out by `unload` whose shut-down is still under way; `shutdown` waits for them.
  std::atomic<size_t> unloading_{0};
  std::shared_ptr<dovek_async::Waiters> unload_waiters_ = std::make_shared<dovek_async::Waiters>();

  // Made by the first that asks for it, on its loop; one that loses the race drops its own.
  using LifecycleSlot = std::atomic<std::shared_ptr<const live::LoopHold>>;
  const std::shared_ptr<LifecycleSlot> lifecycle_ = std::make_shared<LifecycleSlot>();
  dovek_async::Admission gate_;

  using Libraries = std::map<LibraryKey, std::shared_ptr<CanvasLibrary>>;
  std::atomic<std::shared_ptr<const Libraries>> libraries_{std::make_shared<const Libraries>()};

  // Made by the first caller; one that loses the race drops its own, which touched nothing.
  std::atomic<std::shared_ptr<completion_outbox::Outbox>> outbox_;

  // Holds one raise until a waiter takes it.
  std::shared_ptr<dovek_async::Queue<char>> stop_;

  std::atomic<bool> stoppable_{false};
  std::atomic<bool> upgrading_{false};
  const attachment_imports::HostImports host_imports_;
};

}  // namespace dovek_app_server::hub
