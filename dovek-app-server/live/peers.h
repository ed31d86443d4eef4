#pragma once

// The receiving end of messages from other root sessions: each delivery becomes a turn of this
// session, at once when it is idle, otherwise when it next becomes idle, oldest first. A delivery
// that can no longer be served gets the interrupted answer.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "async/fwd.h"
#include "async/lock.h"
#include "dovek-runtime/root_messaging/delivery.h"

namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::live::peers {

using dovek_runtime::root_messaging::delivery::RootMessageDelivery;

// The deliveries waiting for the session to become idle.
class Peers {
 public:
  void push(RootMessageDelivery delivery) const;
  std::optional<RootMessageDelivery> take_next() const;
  size_t waiting() const;
  // Answers every waiting delivery as interrupted.
  void stop() const;

 private:
  mutable std::mutex mu_;
  mutable std::deque<RootMessageDelivery> queue_;
};

// Answers the delivery as interrupted; a sender that no longer waits is not told.
void invalidate(const RootMessageDelivery& delivery);

// Starts the delivery's turn, or answers it as interrupted when the session is closed or the
// delivery is stale; the caller holds the turn-state lock and no turn runs. Whether a turn began.
bool deliver_peer_message(const std::shared_ptr<const LiveSession>& session, const dovek_async::Mutex::Guard& work,
                          RootMessageDelivery delivery);

// Takes the session's deliveries off `inbox` until it closes or the session is gone.
[[nodiscard]] dovek_async::Async<void> delivery_task(
    std::weak_ptr<const LiveSession> weak, std::shared_ptr<dovek_runtime::root_messaging::delivery::Inbox> inbox);

}  // namespace dovek_app_server::live::peers
