#pragma once

// Refreshes that run to their end in a task of their own, whatever happens to the caller, and
// the collection of outcomes that nobody waited for.

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "async/waiters.h"
#include "dovek-auth/error.h"
#include "dovek-auth/token.h"

namespace dovek_auth::refresh::durable {

using Outcome = std::expected<token::StoredToken, AuthError>;

// One permit, awaited without blocking a thread: the refresher's semaphore and the owner's mutex.
class AsyncPermit {
 public:
  class Guard {
   public:
    // Adopts a permit that acquire() has taken.
    explicit Guard(AsyncPermit* p) : p_(p) {}
    Guard(Guard&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (p_) p_->release();
    }

   private:
    AsyncPermit* p_;
  };
  // Waits for the permit; the caller then adopts it with a Guard (a guard is never carried out
  // of a coroutine's result, which GCC 12 may destroy twice).
  dovek_async::Async<void> acquire();

 private:
  void release();
  std::mutex mu_;
  bool taken_ = false;
  std::shared_ptr<dovek_async::Waiters> waiters_ = std::make_shared<dovek_async::Waiters>();
};

class Completion {
 public:
  void complete(Outcome outcome);
  std::optional<Outcome> take();
  bool is_pending() const;
  bool is_taken() const;
  // Waits for the outcome and takes it; marks the caller released however it leaves.
  dovek_async::Async<Outcome> wait(std::shared_ptr<Completion> self);
  std::atomic<bool> released{false};

 private:
  enum class Slot { Pending, Done, Taken };
  mutable std::mutex mu_;
  Slot slot_ = Slot::Pending;
  std::optional<Outcome> outcome_;
  std::shared_ptr<dovek_async::Waiters> notify_ = std::make_shared<dovek_async::Waiters>();
};

class DurableRefreshOwner {
 public:
  DurableRefreshOwner();
  ~DurableRefreshOwner();
  // Runs `work` as a durable task and waits for its outcome.
  dovek_async::Async<Outcome> run_durable(std::function<dovek_async::Async<Outcome>()> work);
  dovek_async::Async<std::expected<void, AuthError>> drain();
  // How many durable tasks have not been joined yet (tests).
  size_t running() const;

 private:
  void reap_locked();
  void record(const AuthError& e);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_auth::refresh::durable
