#pragma once

// The loop a piece of a session's state belongs to. Everything that touches the state runs
// there, one thing at a time, so it takes no lock; work elsewhere hops onto the loop first. Made
// on a loop, the state is that loop's; made elsewhere (a test's own thread), it is whoever calls,
// one thing at a time.

#include <optional>

#include "async/loop.h"

namespace dovek_chat::session {

class LoopOwner {
 public:
  LoopOwner() : loop_(dovek_async::current_loop()) {}

  // A change from another thread would race with the owner's: builds with assertions abort,
  // printing `message`.
  void check(const char* message) const { dovek_async::expect_on_owner(loop_, message); }

 private:
  std::optional<dovek_async::Loop> loop_;
};

}  // namespace dovek_chat::session
