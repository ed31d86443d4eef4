#pragma once

// How a task beside a host's loop tells the loop that its result is there: both are tasks of the
// one loop, so the mark is plain state; the loop's wait checks the mark after registering, so no
// wake-up is lost however the loop's other sources race with it.

#include <memory>
#include <utility>

#include "async/fwd.h"
#include "async/waiters.h"
#include "dovek-chat/session/owner.h"

namespace dovek_chat::app::hosting::host_signal {

struct Signal {
  bool raised = false;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
  session::LoopOwner owner;

  void raise() {
    owner.check("a host's signal was raised off the host's loop");
    raised = true;
    waiters->notify_all();
  }
  // Whether it was raised since the last take.
  bool take() { return std::exchange(raised, false); }
  bool up() const { return raised; }
};

// Completes once `signal` is raised (without taking it).
inline dovek_async::Async<void> raised(std::shared_ptr<Signal> signal) {
  return dovek_async::wait_until(signal->waiters, [signal] { return signal->up(); });
}

}  // namespace dovek_chat::app::hosting::host_signal
