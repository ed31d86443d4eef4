/*
 * Hands out numbered tickets and lets in the one whose number equals serving_. enter and try_lock
 * draw from next_, acquire waits for the turn, and leave passes it on and wakes the next waiter.
 */
#include "dovek-mcp/async_lock.h"

#include <functional>

#include "async/task.h"
#include "async/waiters.h"

namespace dovek_mcp {

AsyncLock::AsyncLock() = default;

// The private constructor rules out make_shared, and shared_from_this needs a shared owner.
std::shared_ptr<AsyncLock> AsyncLock::create() { return std::shared_ptr<AsyncLock>(new AsyncLock()); }

AsyncLock::Ticket AsyncLock::enter() {
  return Ticket(shared_from_this(), next_.fetch_add(1, std::memory_order_relaxed));
}

std::optional<AsyncLock::Ticket> AsyncLock::try_lock() {
  std::lock_guard lock(mu_);
  // Free with nobody waiting: no ticket drawn past the one served, and none may be drawn between.
  uint64_t free = serving_.load(std::memory_order_relaxed);
  uint64_t drawn = free;
  if (!next_.compare_exchange_strong(drawn, free + 1, std::memory_order_acq_rel)) return std::nullopt;
  return Ticket(shared_from_this(), free);
}

// The acquire load pairs with the release store in leave, so a new holder sees what the previous
// one wrote.
bool AsyncLock::serving(uint64_t n) { return serving_.load(std::memory_order_acquire) == n; }

std::shared_ptr<dovek_async::Waiters> AsyncLock::waiters_of(uint64_t n) {
  return locked([&] {
    auto& w = waiting_[n];
    if (!w) w = std::make_shared<dovek_async::Waiters>();
    return w;
  });
}

void AsyncLock::leave(uint64_t n) {
  auto next = locked([&]() -> std::shared_ptr<dovek_async::Waiters> {
    waiting_.erase(n);
    uint64_t turn = serving_.load(std::memory_order_relaxed);
    // If ticket 1 leaves while 0 is served, 1 is only noted; when 0 leaves, the turn skips 1 and
    // goes to 2.
    if (turn != n) {
      abandoned_.insert(n);
      return nullptr;
    }
    ++turn;
    while (abandoned_.erase(turn)) ++turn;
    serving_.store(turn, std::memory_order_release);
    auto it = waiting_.find(turn);
    return it == waiting_.end() ? nullptr : it->second;
  });
  // A ticket that has not begun to wait yet finds its turn when it checks, after subscribing.
  if (next) next->notify_all();
}

dovek_async::Async<void> AsyncLock::Ticket::acquire() const {
  auto lock = lock_;
  uint64_t n = n_;
  std::function<bool()> ready = [lock, n] { return lock->serving(n); };
  auto op = dovek_async::wait_until(lock->waiters_of(n), std::move(ready));
  co_await std::move(op);
}

void AsyncLock::Ticket::release() {
  // Makes a repeated release harmless, including the destructor's after an explicit one or a move.
  if (!lock_) return;
  auto lock = std::move(lock_);
  lock_.reset();
  lock->leave(n_);
}

}  // namespace dovek_mcp
