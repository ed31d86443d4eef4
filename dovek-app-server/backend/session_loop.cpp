/*
 * Binds a session to the calling thread's loop or to a seat taken from a runtime, and runs posted
 * functions there.
 */
#include "dovek-app-server/backend/session_loop.h"

#include "async/awaitable.h"
#include "async/loop_seat.h"
#include "async/runtime.h"

namespace dovek_app_server::backend {

SessionLoop::SessionLoop() : loop_(dovek_async::current_loop()) {}

SessionLoop SessionLoop::next_of(dovek_async::Runtime* runtime) {
  if (!runtime) return SessionLoop();
  auto seat = dovek_async::take_seat(*runtime, dovek_async::current_loop());
  SessionLoop loop(seat.loop);
  loop.seat_ = std::move(seat.held);
  return loop;
}

dovek_async::Executor SessionLoop::executor_or(dovek_async::Executor fallback) const {
  if (loop_) return loop_->executor();
  return fallback;
}

void SessionLoop::post(std::function<void()> fn) const {
  if (here()) {
    fn();
    return;
  }
  // Without a loop `here()` is true and `fn` has already run in place, so `loop_` holds a value
  // here.
  dovek_async::post(*loop_, std::move(fn));
}

}  // namespace dovek_app_server::backend
