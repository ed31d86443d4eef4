#pragma once

// Cooperative cancellation of a turn and of every approval and tool call in it. Tools poll
// is_cancelled(), await cancelled(), or hand the token to with_cancel() (cancel_asio.h) so that
// a waiting read, timer or child process wakes at once.

#include <functional>
#include <memory>

#include "async/fwd.h"
#include "async/readiness.h"
#include "async/waiters.h"

namespace dovek_execution_contracts::cancel {

struct CancelInner;

class CancelToken {
 public:
  // A fresh token, not cancelled. Copies share its state.
  CancelToken();

  // Sets the flag, then wakes every waiter. Any number of times, from any thread.
  void cancel() const;
  bool is_cancelled() const;
  // Completes as soon as the token is cancelled, at once if it already is. Dropping the wait
  // leaves the token alone.
  dovek_async::Async<void> cancelled() const;
  // The cancellation as a source of a wait on several (dovek_async::first_ready).
  dovek_async::Readiness readiness() const;
  // Calls `f` once when the token is cancelled, on the cancelling thread; at once (on this
  // thread) when it already is. The callback is dropped with the subscription.
  dovek_async::Subscription on_cancel(std::function<void()> f) const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.inner_ == b.inner_; }

 private:
  std::shared_ptr<CancelInner> inner_;
};

}  // namespace dovek_execution_contracts::cancel
