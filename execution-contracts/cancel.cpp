/*
 * Copies of a token share one flag and one set of waiters. Cancelling sets the flag and notifies;
 * waits, callbacks and races re-read the flag, so a notification serves only as a wake-up.
 */
#include "execution-contracts/cancel.h"

#include <atomic>

#include "async/race.h"
#include "execution-contracts/cancel_asio.h"

namespace dovek_execution_contracts::cancel {

struct CancelInner {
  std::atomic<bool> cancelled{false};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();
};

CancelToken::CancelToken() : inner_(std::make_shared<CancelInner>()) {}

void CancelToken::cancel() const {
  // The flag must be set before notifying, or a woken waiter could still read false and go back to
  // waiting.
  inner_->cancelled.store(true, std::memory_order_seq_cst);
  inner_->waiters->notify_all();
}

bool CancelToken::is_cancelled() const { return inner_->cancelled.load(std::memory_order_seq_cst); }

namespace {
// Taking the pointer by value lets the coroutine frame keep the state alive after the token is
// gone.
dovek_async::Async<void> wait_cancelled(std::shared_ptr<CancelInner> inner) {
  if (inner->cancelled.load()) co_return;
  std::function<bool()> ready = [inner] { return inner->cancelled.load(); };
  auto op = dovek_async::wait_until(inner->waiters, std::move(ready));
  co_await std::move(op);
}
}  // namespace

dovek_async::Async<void> CancelToken::cancelled() const { return wait_cancelled(inner_); }

dovek_async::Readiness CancelToken::readiness() const {
  return dovek_async::Readiness{inner_->waiters, [inner = inner_] { return inner->cancelled.load(); }};
}

dovek_async::Subscription CancelToken::on_cancel(std::function<void()> f) const {
  auto shared = std::make_shared<std::function<void()>>(std::move(f));
  // The notification and the check after subscribing may both call fire, possibly on different
  // threads; the atomic exchange lets just one run the callback.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto fire = [shared, once] {
    if (!once->exchange(true)) (*shared)();
  };
  dovek_async::Subscription sub = inner_->waiters->subscribe(fire);
  // Cancelled before the registration took: the notification may have gone already.
  if (is_cancelled()) fire();
  return sub;
}

dovek_async::Async<bool> with_cancel(const CancelToken& token, dovek_async::Async<void> op) {
  if (token.is_cancelled()) co_return false;
  auto race = dovek_async::first_of(std::move(op), dovek_async::quiet_until(token.readiness()));
  size_t first = co_await std::move(race);
  // Index 0 is the operation, index 1 the cancellation.
  co_return first == 0;
}

}  // namespace dovek_execution_contracts::cancel
