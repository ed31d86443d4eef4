#pragma once

// The routing of one session's daemon notifications, in arrival order: activity bookkeeping, own
// and foreign turns of the followed thread, prompts with one answer task each (withdrawn when
// the daemon reports them resolved elsewhere), steer outcomes, agents and cloud tasks, the tools
// and settings mirrors, whole tool results, and a turn end for every ended turn.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "async/reply.h"
#include "dovek-chat/session/session.h"
#include "dovek-client/client.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::session::route {

// The core's turn-event conversion (convert_turn_event unless a test gives another).
using Converter = std::function<std::optional<app::event::TurnEvent>(
    const std::string& turn_id, dovek_protocol::v1::TurnEvent event, const Readiness& ready)>;

// What a route is made from.
struct RouteState {
  std::shared_ptr<ServerSession> session;
  Converter convert;
};

// Call ids of results that reached the interface shortened, per turn, in arrival order.
using PendingResults = std::map<std::string, std::vector<std::string>>;

struct Unit {};

class Route {
 public:
  Route(RouteState state, dovek_client::SessionClient client, dovek_async::Executor ex);

  // The ready value's thread id; empty when it is not ready.
  std::string thread() const;
  // Prepares the mirrors for the thread the readiness names.
  void opened();
  // Takes the readiness's thread as the followed one and prepares the mirrors for it.
  void follow_current() {
    thread_ = thread();
    opened();
  }
  // Reacts to a change of the readiness.
  void thread_changed();
  // Handles one notification completely.
  void event(dovek_protocol::v1::Notification notification);

  // What the route holds, for tests.
  const std::string& followed() const { return thread_; }
  const std::vector<std::string>& unretained_steers() const { return unretained_steers_; }
  const PendingResults& pending_results() const { return results_; }
  size_t prompts() const { return dismissers_.size(); }
  // Signalled once after every thread change.
  const std::shared_ptr<dovek_async::Waiters>& opened_signal() const { return opened_signal_; }

 private:
  void turn_started(const dovek_protocol::v1::TurnStarted& n);
  void turn_event(dovek_protocol::v1::TurnEventNotification n);
  void approval(dovek_protocol::v1::ApprovalRequested n);
  void question(const dovek_protocol::v1::UserInputRequested& n);
  void withdraw(const std::string& id);
  void turn_end(const std::string& turn_id, std::optional<Failure> failure, bool stopped);

  RouteState state_;
  std::shared_ptr<ServerSession> session_;
  dovek_client::SessionClient client_;
  dovek_async::Executor ex_;
  std::string thread_;
  std::vector<std::string> unretained_steers_;
  std::map<std::string, dovek_async::ReplySender<Unit>> dismissers_;
  PendingResults results_;
  std::shared_ptr<dovek_async::Waiters> opened_signal_;
};

// How a routing loop ended.
struct Lost {};
struct Detached {
  std::string thread_id;
  std::string viewer;
};
using EndReason = std::variant<Lost, Detached>;

// Routes `buffered` (the notifications that came while the session opened), then the live
// notifications, until they end (Lost) or the daemon hands the followed thread to another viewer
// (Detached). Follows changes of the readiness and reads the tools again when asked.
[[nodiscard]] dovek_async::Async<EndReason> run(dovek_client::Notifications notifications,
                                                std::vector<dovek_protocol::v1::Notification> buffered,
                                                RouteState state, dovek_client::SessionClient client);

}  // namespace dovek_chat::session::route
