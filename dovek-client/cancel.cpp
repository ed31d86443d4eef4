#include "dovek-client/cancel.h"

#include <functional>
#include <mutex>

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_client::cancel {

struct WatchState {
  std::mutex mu;
  bool cancelled = false;
  // Counts every published change of the flag.
  uint64_t changes = 0;
  size_t senders = 0;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  bool ready() {
    std::lock_guard lock(mu);
    return cancelled || senders == 0;
  }
};

bool CancelWatch::is_cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

bool CancelWatch::is_closed() const {
  std::lock_guard lock(s_->mu);
  return s_->senders == 0;
}

dovek_async::Async<void> CancelWatch::changed() const {
  auto s = s_;
  std::function<bool()> ready = [s] { return s->ready(); };
  return dovek_async::wait_until(s->waiters, std::move(ready));
}

Cancellation::Cancellation() : s_(std::make_shared<WatchState>()) { s_->senders = 1; }

Cancellation::Cancellation(const Cancellation& other) : s_(other.s_) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  ++s_->senders;
}

Cancellation& Cancellation::operator=(const Cancellation& other) {
  if (this != &other) *this = Cancellation(other);
  return *this;
}

Cancellation::Cancellation(Cancellation&& other) noexcept : s_(std::move(other.s_)) {}

Cancellation& Cancellation::operator=(Cancellation&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
  }
  return *this;
}

Cancellation::~Cancellation() { release(); }

void Cancellation::release() {
  if (!s_) return;
  bool last;
  {
    std::lock_guard lock(s_->mu);
    last = --s_->senders == 0;
  }
  if (last) s_->waiters->notify_all();
  s_.reset();
}

void Cancellation::cancel() const {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->cancelled = true;
    ++s_->changes;
  }
  s_->waiters->notify_all();
}

void Cancellation::reset() const {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) return;
    s_->cancelled = false;
    ++s_->changes;
  }
  s_->waiters->notify_all();
}

bool Cancellation::is_cancelled() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

namespace {

// The flag is not read again: a change seen is enough.
dovek_async::Async<void> change_after(std::shared_ptr<WatchState> s, uint64_t noted) {
  std::function<bool()> ready = [s, noted] {
    std::lock_guard lock(s->mu);
    return s->changes != noted || s->senders == 0;
  };
  auto op = dovek_async::wait_until(s->waiters, std::move(ready));
  co_await std::move(op);
}

dovek_async::Async<void> at_once() { co_return; }

}  // namespace

dovek_async::Async<void> Cancellation::cancelled() const {
  // The wait begins here, at the call, not when it is first awaited.
  std::lock_guard lock(s_->mu);
  if (s_->cancelled) return at_once();
  return change_after(s_, s_->changes);
}

CancelWatch Cancellation::watch() const { return CancelWatch(s_); }

CancelOnDrop::~CancelOnDrop() {
  if (outstanding_) token_.cancel();
}

}  // namespace dovek_client::cancel
