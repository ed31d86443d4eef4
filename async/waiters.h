#pragma once

// Wake-ups without lost notifications: a list of callbacks that whoever changes some state calls
// after the change, and a wait that registers before it checks the state.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "async/fwd.h"

namespace dovek_async {

class Waiters;
class Wakeup;

// Removes its callback from the list when it goes (a callback already called stays called). A
// callback running on another thread at that moment is waited for, captures dropped included, so
// whatever it touches may go once the subscription has; its own thread is not waited for.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<Waiters> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
  Subscription(Subscription&& o) noexcept : owner_(std::move(o.owner_)), id_(o.id_) { o.id_ = 0; }
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<Waiters> owner_;
  uint64_t id_ = 0;
};

class Waiters : public std::enable_shared_from_this<Waiters> {
 public:
  // The callback runs once, on the thread that calls notify_all, outside any lock of ours.
  Subscription subscribe(std::function<void()> wake);
  // Calls and forgets every callback registered so far.
  void notify_all();

 private:
  friend class Subscription;
  void remove(uint64_t id);
  std::mutex mu_;
  std::condition_variable done_;
  uint64_t next_id_ = 1;
  // Oldest first, ids growing along it: a callback is taken from the front and found by its id.
  std::deque<std::pair<uint64_t, std::function<void()>>> list_;
  // Callbacks taken off the list and not yet finished, with a mark of the thread running them.
  std::vector<std::pair<uint64_t, const void*>> running_;
};

// Completes once `ready()` is true. `ready` is checked after each registration, so a state change
// made and notified between a check and the wait is never missed. Per-operation cancellation of
// the awaiting coroutine ends the wait with an operation_aborted error.
Async<void> wait_until(std::shared_ptr<Waiters> waiters, std::function<bool()> ready);

// Wakes `wake` on `ex` at the next notification, unless the subscription goes first: for a loop
// that waits on one wake-up for several sources, and checks this one's state after subscribing.
Subscription wake_on_next(Waiters& waiters, const Executor& ex, std::shared_ptr<Wakeup> wake);

// The same for a plain thread, which it blocks: true once `ready()` is true, false when `stop` is
// requested first.
bool wait_blocking(const std::shared_ptr<Waiters>& waiters, const std::function<bool()>& ready,
                   const std::stop_token& stop = {});

}  // namespace dovek_async
