#pragma once

// Asynchronous locks for state that is held across awaits: a mutex, a reader-writer lock whose
// waiting writer holds back new readers, and a counting semaphore that serves its waiters in the
// order they asked. Waiting never blocks a thread; a waiter that is cancelled leaves the lock as
// it found it.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "async/fwd.h"

namespace dovek_async {

// What a guard of these locks holds: its lock's state until the guard goes or is released, when
// `Give::give_back` hands it on. Moving the guard moves the hold.
template <class State, class Give>
class Held {
 public:
  Held() = default;
  explicit Held(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Held(Held&&) noexcept = default;
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  explicit operator bool() const { return state_ != nullptr; }
  void release() {
    if (auto s = std::move(state_)) Give::give_back(s);
  }

 private:
  std::shared_ptr<State> state_;
};

class Mutex {
 public:
  struct State;

  struct Unlock {
    static void give_back(const std::shared_ptr<State>& s);
  };
  // Held until it goes.
  using Guard = Held<State, Unlock>;

  Mutex();
  // Copies are the same lock.
  [[nodiscard]] Async<Guard> lock() const;
  std::optional<Guard> try_lock() const;

 private:
  std::shared_ptr<State> state_;
};

class RwLock {
 public:
  struct State;

  struct EndRead {
    static void give_back(const std::shared_ptr<State>& s);
  };
  struct EndWrite {
    static void give_back(const std::shared_ptr<State>& s);
  };
  using ReadGuard = Held<State, EndRead>;
  using WriteGuard = Held<State, EndWrite>;

  RwLock();
  // Shared: waits while a writer holds the lock or waits for it.
  [[nodiscard]] Async<ReadGuard> read() const;
  // Shared, only when it can be had at once.
  std::optional<ReadGuard> try_read() const;
  // Exclusive: waits for every reader to go.
  [[nodiscard]] Async<WriteGuard> write() const;
  // Exclusive without waiting: none while anybody holds the lock or a writer waits for it.
  std::optional<WriteGuard> try_write() const;

 private:
  std::shared_ptr<State> state_;
};

// A counting semaphore: a permit given back goes straight to the oldest waiter, so waiters pass in
// the order they asked, and each permit given back costs one wake-up however many wait.
class Semaphore {
  struct Private {};

 public:
  struct State;

  struct GiveBack {
    static void give_back(const std::shared_ptr<State>& s);
  };
  // One permit; given back when it goes.
  using Permit = Held<State, GiveBack>;

  Semaphore(Private, size_t permits);
  static std::shared_ptr<Semaphore> create(size_t permits);

  // The next permit, in the order the waiters asked. A wait that is cancelled first holds
  // nothing, and a permit handed to it goes on to the next waiter. Never none.
  [[nodiscard]] Async<std::optional<Permit>> acquire();
  // A permit if one is free now and nobody waits for one.
  std::optional<Permit> try_acquire();
  size_t available() const;
  // The acquires that wait for a permit.
  size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dovek_async
