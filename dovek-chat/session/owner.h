#pragma once

// The loop a piece of a session's state belongs to. Everything that touches the state runs
// there, one thing at a time, so it takes no lock; work elsewhere hops onto the loop first. Made
// on a loop, the state is that loop's; made elsewhere (a test's own thread), it is whoever calls,
// one thing at a time.

#include <memory>

#include "async/fwd.h"

namespace dovek_async {
class Loop;
}

namespace dovek_chat::session {

class LoopOwner {
 public:
  LoopOwner();

  // A change from another thread would race with the owner's: builds with assertions abort,
  // naming `what`.
#ifdef NDEBUG
  void check(const char* /*what*/) const {}
#else
  void check(const char* what) const;
#endif

 private:
  std::shared_ptr<const dovek_async::Loop> loop_;
};

}  // namespace dovek_chat::session
