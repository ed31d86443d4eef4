#pragma once

// One message for a root session, as root messaging hands it to the session that is to answer
// it: the mailbox envelope, the recipient registration's generation when it was made, and the
// one-shot reply on which the sender waits for its outcome.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "async/channel.h"
#include "session-store/root_agents/mailbox.h"

namespace dovek_runtime::root_messaging::delivery {

// How a delivery ended for its sender.
struct DeliveryOutcome {
  struct Answered {
    std::string text;  // the recipient's last answer
  };
  struct Cancelled {};
  struct Failed {
    std::string error;
  };
  // The recipient could not serve it (gone, closed, or its registration moved on).
  struct Interrupted {};
  std::variant<Answered, Cancelled, Failed, Interrupted> value;
};

using Reply = dovek_async::Queue<DeliveryOutcome>;

struct RootMessageDelivery {
  dovek_session_store::root_agents::mailbox::RootMessageEnvelope envelope;
  // The recipient registration's counter, and its value when the delivery was made: a delivery
  // whose counter has moved on is stale.
  std::shared_ptr<std::atomic<uint64_t>> generation_counter;
  uint64_t generation = 0;
  // Room for one outcome; a sender that no longer waits closes it.
  std::shared_ptr<Reply> reply;

  bool stale() const {
    return !generation_counter || generation_counter->load(std::memory_order_acquire) != generation;
  }
  // Sends the outcome once; dropped when the sender is gone or an outcome was sent already.
  void answer(DeliveryOutcome outcome) const {
    if (reply) (void)reply->try_send(outcome);
  }
};

// The receiving end of a session's deliveries.
using Inbox = dovek_async::Queue<RootMessageDelivery>;

}  // namespace dovek_runtime::root_messaging::delivery
