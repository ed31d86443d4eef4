#pragma once

// A counting semaphore for tasks, waiters served first come, first served: the request window
// and, with one permit, the attachment slot.

#include <cstddef>
#include <memory>
#include <optional>

#include "async/fwd.h"

namespace dovek_client {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
  struct Private {};

 public:
  // One permit; returned when it goes.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    std::shared_ptr<Semaphore> owner_;
  };

  Semaphore(Private, dovek_async::Executor ex, size_t permits);
  ~Semaphore();
  static std::shared_ptr<Semaphore> create(dovek_async::Executor ex, size_t permits);

  // The next free permit, in the order the waiters asked; none when the awaiting coroutine was
  // cancelled first (it then holds nothing).
  [[nodiscard]] dovek_async::Async<std::optional<Permit>> acquire();
  // A permit if one is free now.
  std::optional<Permit> try_acquire();
  size_t available() const;

 private:
  void give_back();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_client
