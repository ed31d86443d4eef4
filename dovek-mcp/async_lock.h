#pragma once

// An asynchronous lock whose waiters are served in arrival order, held across awaits. A ticket
// that goes before its turn came withdraws; one that holds the lock releases it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "async/fwd.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_mcp {

class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
 public:
  class Ticket {
   public:
    Ticket(std::shared_ptr<AsyncLock> lock, uint64_t n) : lock_(std::move(lock)), n_(n) {}
    Ticket(Ticket&& o) noexcept : lock_(std::move(o.lock_)), n_(o.n_) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { release(); }
    bool held() const { return lock_ && lock_->serving(n_); }
    // Completes when this ticket holds the lock.
    dovek_async::Async<void> acquire() const;
    void release();

   private:
    std::shared_ptr<AsyncLock> lock_;
    uint64_t n_;
  };

  static std::shared_ptr<AsyncLock> create();
  Ticket enter();
  // The lock when it is free and nobody waits; nothing otherwise.
  std::optional<Ticket> try_lock();

 private:
  AsyncLock();
  bool serving(uint64_t n);
  void leave(uint64_t n);

  // The wake-up of the ticket `n` while it waits for its turn.
  std::shared_ptr<dovek_async::Waiters> waiters_of(uint64_t n);
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }

  // Tickets are drawn and the turn is read without the lock; it orders only a turn's passing
  // (over tickets that went early) against a ticket going early, and a try against both.
  std::mutex mu_;
  std::atomic<uint64_t> next_{0}, serving_{0};
  std::set<uint64_t> abandoned_;
  // One wake-up per waiting ticket: a turn that passes wakes only the ticket whose turn it is,
  // not every ticket waiting behind it. Dropped when its ticket goes.
  std::map<uint64_t, std::shared_ptr<dovek_async::Waiters>> waiting_;
};

}  // namespace dovek_mcp
