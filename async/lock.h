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

class Mutex {
 public:
  struct State;

  // Held until it goes.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    explicit operator bool() const { return state_ != nullptr; }
    void release();

   private:
    std::shared_ptr<State> state_;
  };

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

  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& o) noexcept;
    ~ReadGuard() { release(); }
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& o) noexcept;
    ~WriteGuard() { release(); }
    void release();

   private:
    std::shared_ptr<State> state_;
  };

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

  // One permit; given back when it goes.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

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
