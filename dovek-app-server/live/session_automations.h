#pragma once

// The session as the host of its saved automations: a timer looks once a second for a due run,
// and the run becomes a turn of the session when it is idle; the run's end is recorded back. The
// timer belongs to the session: its shut-down stops it and waits for its end.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-runtime/automations/automations.h"

namespace dovek_async {
class Runtime;
}
namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::automations {

class SessionAutomations {
 public:
  explicit SessionAutomations(std::shared_ptr<dovek_runtime::automations::Automations> automations);

  bool has_scheduled() const;
  // The next due run, claimed on the blocking pool; none when nothing is due or the store
  // cannot be read (logged once: the timer tries again every second).
  [[nodiscard]] dovek_async::Async<std::optional<dovek_runtime::automations::AutomationRun>> claim(
      dovek_async::Runtime& runtime) const;
  // Records the end of a run: its error, "cancelled by user" for an interrupted run, or success.
  void finish(const dovek_runtime::automations::AutomationRun& run, bool cancelled,
              std::optional<std::string> error) const;
  // Takes over the automations of the session this one replaced; a refusal is only logged.
  void adopt(const SessionAutomations& cleared) const;

  // Starts the timer of `session` on `ex`; once, before the session is shared.
  void start_timer(std::weak_ptr<const LiveSession> session, dovek_async::Executor ex) const;
  // Stops the timer: a wait between ticks ends at once, and no tick claims a run any more.
  void stop() const;
  // Completes once the timer has ended; at once when it never started.
  [[nodiscard]] dovek_async::Async<void> join() const;

  struct Timer;

 private:
  std::shared_ptr<dovek_runtime::automations::Automations> automations_;
  std::shared_ptr<Timer> timer_;
  std::shared_ptr<std::atomic<bool>> failure_logged_ = std::make_shared<std::atomic<bool>>(false);
};

// Starts a turn for a due run; the caller keeps the turn-state hold. Whether a turn began. A
// closed session claims nothing; a run claimed while the session closed is recorded as cancelled.
[[nodiscard]] dovek_async::Async<bool> start_due_automation(const std::shared_ptr<const LiveSession>& session,
                                                            const LoopHold::Held& work);

}  // namespace dovek_app_server::live::automations
