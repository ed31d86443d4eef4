#pragma once

// Stopping, retiring and handing a server over for an update. A plain stop closes the hub at
// once; an upgrade stop gives running turns up to a minute and records in `recovery.json` the
// sessions the next server must carry on; a retirement succeeds only when no loaded session has
// anything to do, and hands its open canvases to the next server through the canvas handoff.
//
// The steps work on the narrow views below of the hub and of its sessions, so that they hold
// whatever the sessions' engines are.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/error.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::hub {

class SessionHub;

inline constexpr std::chrono::seconds kUpgradeWait{60};
inline constexpr std::chrono::milliseconds kTurnPoll{100};

// The canvas preview servers of a session or of a canvas library.
class PreviewServers {
 public:
  virtual ~PreviewServers() = default;
  // Stops them; the failure's text.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> retire_previews() = 0;
};

// One loaded session as stop and retirement read it.
class StopSession : public PreviewServers {
 public:
  virtual bool is_external() const = 0;
  virtual bool is_side() const = 0;
  [[nodiscard]] virtual dovek_async::Async<bool> turn_running() = 0;
  // The working summary: present only while the session has work in progress.
  [[nodiscard]] virtual dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> working_summary() = 0;
  // The working summary a retirement decides by: the canvas preview servers, which it hands
  // over, are no work that keeps it from retiring. This default: the working summary.
  [[nodiscard]] virtual dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> work_to_retire();

  // The program's own engine only.
  virtual bool goal_is_active() const = 0;
  virtual void resume_work() = 0;
  // The saved session id: what the next server resumes and matches handed-over canvases by.
  virtual std::string saved_session_id() const = 0;
  virtual std::string account_id() const = 0;
  // Its open canvases that its saved history knows (canvas_recovery::retire_canvases).
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>>
  canvases_to_hand_over() = 0;
};

// A hold of one of the hub's locks, released when it goes.
class Hold {
 public:
  virtual ~Hold() = default;
};
// The exclusive hold of the hub's `closed` flag.
class ClosedHold : public Hold {
 public:
  // Closes the hub for good: admissions are refused from now on.
  virtual void set_closed() = 0;
};

// What stop and retirement use of the hub.
class StopHub {
 public:
  virtual ~StopHub() = default;
  virtual bool stoppable() const = 0;
  [[nodiscard]] virtual dovek_async::Async<std::unique_ptr<ClosedHold>> hold_closed() = 0;
  [[nodiscard]] virtual dovek_async::Async<std::unique_ptr<Hold>> hold_lifecycle() = 0;
  [[nodiscard]] virtual dovek_async::Async<std::vector<std::shared_ptr<StopSession>>> snapshot_sessions() = 0;
  [[nodiscard]] virtual dovek_async::Async<std::vector<dovek_protocol::v1::WorkingSession>> working_sessions() = 0;
  // None on a hub that is not stoppable; otherwise closes it and lists its working sessions.
  [[nodiscard]] virtual dovek_async::Async<std::optional<std::vector<dovek_protocol::v1::WorkingSession>>>
  begin_stop() = 0;
  // begin_stop, then the stop signal unless an upgrade is under way.
  [[nodiscard]] virtual dovek_async::Async<std::optional<std::vector<dovek_protocol::v1::WorkingSession>>> stop() = 0;
  // True for the one caller that starts the hub's upgrade.
  virtual bool begin_upgrade() = 0;
  virtual bool upgrading() const = 0;
  // Asks the server that owns the hub to end.
  virtual void raise_stop() = 0;
  // Null on an exclusive hub.
  virtual std::shared_ptr<canvas_recovery::Handoff> handoff() const = 0;
  virtual std::vector<std::shared_ptr<PreviewServers>> libraries() const = 0;
  // Runs the file work of the steps (`work` owns what it touches); this default runs it here and now.
  [[nodiscard]] virtual dovek_async::Async<void> file_work(std::function<void()> work);
};

using ClientError = dovek_protocol::v1::Error;

// The stop request. An upgrade stop starts the upgrade task (once per hub) on the awaiting
// coroutine's executor and answers without waiting for it.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ServerShutdownResponse, ClientError>> stop_server(
    std::shared_ptr<StopHub> hub, bool remote, dovek_config::paths::Paths paths,
    dovek_protocol::v1::ServerShutdownRequest request);

// Waits up to `limit` for running turns, records the sessions to carry on, then raises the stop.
[[nodiscard]] dovek_async::Async<void> finish_upgrade(dovek_config::paths::Paths paths,
                                                      std::chrono::steady_clock::duration limit,
                                                      std::shared_ptr<StopHub> hub);

// The retire request.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ServerRetireResponse, ClientError>> retire_server(
    std::shared_ptr<StopHub> hub, bool remote, dovek_config::paths::Paths paths);

// True when the hub retires; false when a session has work (nothing changed). Changes nothing
// in the session table and shuts no session down.
[[nodiscard]] dovek_async::Async<std::expected<bool, error::Error>> retire(
    const std::vector<std::shared_ptr<StopSession>>& snapshot, StopHub& hub, const dovek_config::paths::Paths& paths);

// The view of a session hub that the steps above work on. With the server's blocking pool, their
// file work (the recovery file, the canvas handoff) runs there.
std::shared_ptr<StopHub> stop_view(std::shared_ptr<SessionHub> hub);
std::shared_ptr<StopHub> stop_view(std::shared_ptr<SessionHub> hub, dovek_async::Executor blocking);

}  // namespace dovek_app_server::hub
