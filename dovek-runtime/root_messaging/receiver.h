#pragma once

// The receiver task of a root session and what it shares with its runtime: claims one mailbox
// message at a time, hands it to the session and settles it when the session is done with it.

#include <atomic>
#include <memory>
#include <optional>

#include "async/awaitable.h"
#include "async/published.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-runtime/root_messaging/root_messaging.h"

namespace dovek_runtime::root_messaging {

inline constexpr std::string_view kLogTarget = "dovek_runtime::root_messaging";

// The stop signal of a receiver: raised once; the task ends when it sees it.
class StopSignal {
 public:
  void raise() {
    value_.store(true, std::memory_order_release);
    waiters_->notify_all();
  }
  bool raised() const { return value_.load(std::memory_order_acquire); }
  const std::shared_ptr<dovek_async::Waiters>& waiters() const { return waiters_; }
  // The task still looks at it.
  bool has_receiver() const { return receiver_.load(std::memory_order_acquire); }
  void drop_receiver() { receiver_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> value_{false};
  std::atomic<bool> receiver_{true};
  std::shared_ptr<dovek_async::Waiters> waiters_ = std::make_shared<dovek_async::Waiters>();
};

struct RootMessagingRuntime::Shared {
  explicit Shared(dovek_async::Executor pool) : blocking(std::move(pool)) {}
  dovek_async::Executor blocking;
  std::atomic<bool> session_ready{false};
  std::shared_ptr<dovek_async::Waiters> ready_wake = std::make_shared<dovek_async::Waiters>();
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  // The envelope of the message whose turn runs now, replaced whole by the receiver and read by
  // the session's sends.
  dovek_async::Published<RootMessageEnvelope> inherited;
};

struct RootMessagingRuntime::ReceiverTask {
  struct Pair {
    std::shared_ptr<StopSignal> stop;
    dovek_async::TaskHandle<void> task;
  };
  // Whoever claims it first (the runtime's end or a join) takes the pair; nobody touches it then.
  std::atomic<bool> claimed{false};
  std::optional<Pair> pair;

  std::optional<Pair> claim() {
    std::optional<Pair> taken;
    if (!claimed.exchange(true, std::memory_order_acq_rel)) taken.swap(pair);
    return taken;
  }
};

// What the receiver task works with.
struct ReceiverState {
  RootAgentStore store;
  std::shared_ptr<const ActiveRoot> active;
  RootAgentPresence presence;
  std::shared_ptr<RootMessagingRuntime::Shared> shared;
  std::shared_ptr<Deliveries> deliveries;
  bool watch = true;
};

// Replaces the envelope that messages sent now inherit their chain from.
void set_inherited(RootMessagingRuntime::Shared& shared, std::optional<RootMessageEnvelope> envelope);

// Completes once `stop` is raised.
[[nodiscard]] dovek_async::Async<void> stopped(std::shared_ptr<const StopSignal> stop);

// Starts the receiver task on `ex`.
RootMessagingRuntime::ReceiverTask::Pair spawn_receiver(const dovek_async::Executor& ex, ReceiverState state);

}  // namespace dovek_runtime::root_messaging
