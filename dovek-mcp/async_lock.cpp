#include "dovek-mcp/async_lock.h"

#include <functional>

#include "async/task.h"
#include "async/waiters.h"

namespace dovek_mcp {

AsyncLock::AsyncLock() : waiters_(std::make_shared<dovek_async::Waiters>()) {}

std::shared_ptr<AsyncLock> AsyncLock::create() { return std::shared_ptr<AsyncLock>(new AsyncLock()); }

AsyncLock::Ticket AsyncLock::enter() {
  std::lock_guard lock(mu_);
  return Ticket(shared_from_this(), next_++);
}

std::optional<AsyncLock::Ticket> AsyncLock::try_lock() {
  std::lock_guard lock(mu_);
  if (serving_ != next_) return std::nullopt;
  return Ticket(shared_from_this(), next_++);
}

bool AsyncLock::serving(uint64_t n) {
  std::lock_guard lock(mu_);
  return serving_ == n;
}

void AsyncLock::leave(uint64_t n) {
  {
    std::lock_guard lock(mu_);
    if (serving_ != n) {
      abandoned_.insert(n);
      return;
    }
    ++serving_;
    while (abandoned_.erase(serving_)) ++serving_;
  }
  waiters_->notify_all();
}

dovek_async::Async<void> AsyncLock::Ticket::acquire() const {
  auto lock = lock_;
  uint64_t n = n_;
  std::function<bool()> ready = [lock, n] { return lock->serving(n); };
  auto op = dovek_async::wait_until(lock->waiters_, std::move(ready));
  co_await std::move(op);
}

void AsyncLock::Ticket::release() {
  if (!lock_) return;
  auto lock = std::move(lock_);
  lock_.reset();
  lock->leave(n_);
}

}  // namespace dovek_mcp
