/*
 * A finished flag behind a mutex, and a coroutine that waits on a shared waiter list until the
 * flag is set.
 */
#include "child-rpc/calls.h"

#include <functional>

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_child_rpc::detail {

SlotState::SlotState() : waiters(std::make_shared<dovek_async::Waiters>()) {}

void SlotState::finish() {
  {
    std::lock_guard lock(mu);
    done = true;
  }
  // Outside the lock, because the predicate of `wait()` takes `mu` itself.
  waiters->notify_all();
}

dovek_async::Async<void> Waiting::wait() const {
  auto slot = state_;
  std::function<bool()> ready = [slot] {
    std::lock_guard lock(slot->mu);
    return slot->done;
  };
  auto op = dovek_async::wait_until(slot->waiters, std::move(ready));
  co_await std::move(op);
}

}  // namespace dovek_child_rpc::detail
