#pragma once

// Operations that must not interleave across their waits, run one at a time in the order they
// asked for their turn. Everything about it is touched on one loop (or one thread's own event
// loop), the owner's, as is the state its operations share: so it takes no lock. A waiter that
// is cancelled gives up its place; a turn that reaches a waiter cancelled meanwhile goes on to
// the next one.

#include <memory>
#include <optional>

#include "async/fwd.h"

namespace dovek_async {

class Serial {
 public:
  struct State;

  // Held by the operation whose turn it is, until it goes.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&& o) noexcept;
    ~Turn() { end(); }
    void end();

   private:
    std::shared_ptr<State> state_;
  };

  // Copies are the same line.
  Serial();
  // Waits until every operation that asked before has ended its turn.
  [[nodiscard]] Async<Turn> turn() const;
  // The turn now, when nobody holds it or waits for it; none otherwise.
  [[nodiscard]] std::optional<Turn> try_turn() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dovek_async
