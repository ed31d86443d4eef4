#pragma once

// The receiving end of messages from other root sessions: each delivery becomes a turn of this
// session, at once when it is idle, otherwise when it next becomes idle, oldest first. A delivery
// that can no longer be served is given back to root messaging, which returns it to the mailbox.

#include <deque>
#include <memory>
#include <optional>

#include "async/fwd.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-runtime/root_messaging/delivery.h"

namespace dovek_runtime::root_messaging {
class RootMessagingRuntime;
}

namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::peers {

using dovek_runtime::root_messaging::delivery::RootMessageDelivery;

// The session's root messaging and the deliveries waiting for the session to become idle. The
// queue is touched on the session's loop only: its delivery task and its next work run there.
class Peers {
 public:
  explicit Peers(std::shared_ptr<const dovek_runtime::root_messaging::RootMessagingRuntime> messaging = nullptr)
      : messaging_(std::move(messaging)) {}
  // None in tests that feed deliveries by hand.
  const std::shared_ptr<const dovek_runtime::root_messaging::RootMessagingRuntime>& messaging() const {
    return messaging_;
  }
  void push(RootMessageDelivery delivery) const;
  std::optional<RootMessageDelivery> take_next() const;
  size_t waiting() const;
  // Gives every waiting delivery back.
  void stop() const;

 private:
  std::shared_ptr<const dovek_runtime::root_messaging::RootMessagingRuntime> messaging_;
  mutable std::deque<RootMessageDelivery> queue_;
};

// Gives the delivery back unrun (it returns to the mailbox); a receiver that no longer waits is
// not told.
void invalidate(const RootMessageDelivery& delivery);

// Starts the delivery's turn, or gives it back when the session is closed or the delivery is
// stale; the caller keeps the turn-state hold and no turn runs. Whether a turn began.
bool deliver_peer_message(const std::shared_ptr<const LiveSession>& session, const LoopHold::Held& work,
                          RootMessageDelivery delivery);

// Takes the session's deliveries off `inbox` until it closes or the session is gone; then closes
// it, so that root messaging hands out no more.
[[nodiscard]] dovek_async::Async<void> delivery_task(
    std::weak_ptr<const LiveSession> weak, std::shared_ptr<dovek_runtime::root_messaging::delivery::Deliveries> inbox);

}  // namespace dovek_app_server::live::peers
