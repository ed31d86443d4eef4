#pragma once

// How a task beside a host's loop tells the loop that its result is there: the mark is set under
// the lock after the result is written, and the loop's wait checks the mark after registering,
// so no wake-up is lost however the loop's other sources race with it.

#include <memory>
#include <mutex>
#include <utility>

#include "async/fwd.h"
#include "async/waiters.h"

namespace dovek_chat::app::hosting::host_signal {

struct Signal {
  std::mutex mu;
  bool raised = false;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  void raise() {
    {
      std::lock_guard lock(mu);
      raised = true;
    }
    waiters->notify_all();
  }
  // Whether it was raised since the last take; the results written before are then visible.
  bool take() {
    std::lock_guard lock(mu);
    return std::exchange(raised, false);
  }
  bool up() {
    std::lock_guard lock(mu);
    return raised;
  }
};

// Completes once `signal` is raised (without taking it).
inline dovek_async::Async<void> raised(std::shared_ptr<Signal> signal) {
  return dovek_async::wait_until(signal->waiters, [signal] { return signal->up(); });
}

}  // namespace dovek_chat::app::hosting::host_signal
