/*
 * Remembers the loop that the constructor runs on; without NDEBUG, `check` aborts when called off
 * that loop, and passes when there was none.
 */
#include "dovek-chat/session/owner.h"

#include <cstdio>
#include <cstdlib>

#include "async/loop.h"

namespace dovek_chat::session {

LoopOwner::LoopOwner() {
  if (auto here = dovek_async::current_loop()) loop_ = std::make_shared<const dovek_async::Loop>(*here);
}

#ifndef NDEBUG
void LoopOwner::check(const char* what) const {
  if (loop_ && !loop_->running_here()) {
    std::fprintf(stderr, "%s was changed off the session's loop\n", what);
    std::abort();
  }
}
#endif

}  // namespace dovek_chat::session
