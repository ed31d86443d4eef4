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
#include "dovek-auth/error.h"
#include "dovek-auth/token.h"

namespace dovek_async {
class Waiters;
}  // namespace dovek_async

namespace dovek_auth::refresh::durable {

using Outcome = std::expected<token::StoredToken, AuthError>;

class Completion {
 public:
  Completion();
  ~Completion();
  void complete(Outcome outcome);
  [[nodiscard]] std::optional<Outcome> take();
  bool is_pending() const;
  bool is_taken() const;
  // Waits for the outcome and takes it; marks the caller released however it leaves.
  [[nodiscard]] dovek_async::Async<Outcome> wait(std::shared_ptr<Completion> self);
  std::atomic<bool> released{false};

 private:
  enum class Slot { Pending, Done, Taken };
  Slot slot() const;
  // A leaf held only to read or replace the slot: the task completes it on the pool while its
  // caller and the owner take it from their own threads.
  mutable std::mutex mu_;
  Slot slot_ = Slot::Pending;
  std::optional<Outcome> outcome_;
  // Bound to no executor: a completion can outlive the event loop its caller waited on.
  std::shared_ptr<dovek_async::Waiters> waiters_;
};

class DurableRefreshOwner {
 public:
  // `blocking` is the pool that joins finished tasks.
  explicit DurableRefreshOwner(dovek_async::Executor blocking);
  ~DurableRefreshOwner();
  // Runs `work` as a durable task and waits for its outcome.
  [[nodiscard]] dovek_async::Async<Outcome> run_durable(std::function<dovek_async::Async<Outcome>()> work);
  [[nodiscard]] dovek_async::Async<std::expected<void, AuthError>> drain();
  // How many durable tasks have not been joined yet (tests).
  size_t running() const;

 private:
  void reap_locked();
  void record(const AuthError& e);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_auth::refresh::durable
