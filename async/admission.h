#pragma once

// The way into work that a stop has to wait for. Work enters with a ticket; a stop closes the way,
// waits until every ticket has gone, and then either shuts it for good or opens it again as it
// goes. Work that asks while a stop is under way, or waits for its turn, waits for that stop's end;
// work that may not wait is refused then. Stops hold the way one at a time. Tickets are
// taken and given back on any thread, and nothing waits on a lock: the state is one atomic word.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "async/fwd.h"

namespace dovek_async {

class Admission {
 public:
  struct State;

  // Keeps a stop from closing the way until it goes. One made by default holds nothing.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& o) noexcept;
    ~Ticket() { release(); }
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  // A stop's hold of the closed way: no ticket is out and none is given while it lasts.
  class Closing {
   public:
    explicit Closing(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Closing(Closing&&) noexcept = default;
    Closing& operator=(Closing&& o) noexcept;
    ~Closing() { release(); }
    // Shuts the way for good: from now on every entry is refused.
    void shut() const;
    bool is_shut() const;
    // Ends the stop; the way opens again unless it is shut.
    void release();

   private:
    std::shared_ptr<State> state_;
  };

  // Copies are the same way in.
  Admission();
  // Waits while a stop is under way or waits for its turn; then a ticket, or none once shut.
  [[nodiscard]] Async<std::optional<Ticket>> enter() const;
  // A ticket now; none while a stop is under way or waits, or once shut.
  std::optional<Ticket> try_enter() const;
  // Holds new entries back, then waits until no other stop holds the way and every ticket has
  // gone. A stop that is cancelled meanwhile lets the held-back entries in.
  [[nodiscard]] Async<Closing> close() const;
  bool is_shut() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dovek_async
