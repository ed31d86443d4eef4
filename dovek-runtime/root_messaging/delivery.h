#pragma once

// One message for a root session, as root messaging hands it to the session that is to answer
// it: the turn record made from the mailbox envelope, the messaging registration's generation when
// it was handed out, the hooks the answering turn calls around itself, and the one-shot channel on
// which the receiver waits for how the turn ended.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "async/channel.h"
#include "session-store/root_agents/mailbox.h"

namespace dovek_runtime::root_messaging::delivery {

// How the session ended its work on a delivery.
struct RootMessageTurnCompletion {
  struct Completed {
    std::string reply;  // the turn's final reply
  };
  struct Cancelled {};
  struct Failed {
    std::string error;  // for the log; the sender is told a fixed sentence
  };
  // The session gives the message back without running it.
  struct Returned {};
  std::variant<Completed, Cancelled, Failed, Returned> value;
};

// The receiving end of one delivery's completion: one value, or none when every handle of the
// delivery went without answering.
using Completion = dovek_async::Queue<RootMessageTurnCompletion>;

// The sending end: the first answer counts; dropping the last handle unanswered ends the channel
// without a value.
class CompletionSender {
 public:
  explicit CompletionSender(std::shared_ptr<Completion> channel) : channel_(std::move(channel)) {}
  ~CompletionSender() {
    if (channel_) channel_->finish();
  }
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;

  void send(RootMessageTurnCompletion completion) {
    if (!channel_ || sent_.exchange(true, std::memory_order_acq_rel)) return;
    (void)channel_->try_send(completion);
    channel_->finish();
  }

 private:
  std::atomic<bool> sent_{false};
  std::shared_ptr<Completion> channel_;
};

struct RootMessageDelivery {
  dovek_session_store::root_agents::mailbox::RootMessageTurn turn;
  // The registration's counter, and its value when the delivery was handed out: a delivery whose
  // counter has moved on is stale.
  std::shared_ptr<std::atomic<uint64_t>> generation_counter;
  uint64_t generation = 0;
  // Called as the answering turn begins and after it ends, whatever its outcome.
  std::function<void()> on_start;
  std::function<void()> on_finish;
  std::shared_ptr<CompletionSender> completion;

  bool stale() const {
    return !generation_counter || generation_counter->load(std::memory_order_acquire) != generation;
  }
  // Sends the completion once; dropped when one was sent already.
  void answer(RootMessageTurnCompletion completion_value) const {
    if (completion) completion->send(std::move(completion_value));
  }
};

// The channel of a session's deliveries, from the receiver to the live session.
using Deliveries = dovek_async::Queue<RootMessageDelivery>;
inline constexpr size_t kDeliveryCapacity = 16;

}  // namespace dovek_runtime::root_messaging::delivery
