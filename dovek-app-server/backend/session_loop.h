#pragma once

// The loop a loaded session lives on, and the way to it from anywhere else. The session is made on
// a loop and keeps it for its life; what only that loop touches needs no lock, and callers on
// other loops or on the blocking pool reach it with `post` (fire and forget) or `call` (awaited,
// with the function's result). A session made off any loop (a test's own event loop, which runs
// one thing at a time) runs both in place.

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/fwd.h"
#include "async/loop.h"

namespace dovek_async {
class Runtime;
}

namespace dovek_app_server::backend {

class SessionLoop {
 public:
  // The calling thread's loop; none off every loop.
  SessionLoop();
  explicit SessionLoop(std::optional<dovek_async::Loop> loop) : loop_(loop) {}
  // A loop of `runtime` taken for a new session, which holds it while any copy lives: the calling
  // thread's (the loading client's, whose writes then stay on one loop) while it is not busy and
  // carries no more than its share, else the least taken loop in use (dovek_async::take_seat).
  // The calling thread's without a runtime.
  static SessionLoop next_of(dovek_async::Runtime* runtime);

  const std::optional<dovek_async::Loop>& loop() const { return loop_; }
  // The calling thread may touch the session's state now: it runs the session's loop, or the
  // session has none.
  bool here() const { return !loop_ || loop_->running_here(); }

  // Where the session's own tasks run: its loop's executor, `fallback` without a loop.
  dovek_async::Executor executor_or(dovek_async::Executor fallback) const;

  // Queues `fn` on the session's loop and returns at once. On that loop, or without one, it runs
  // in place: it keeps its place before whatever the caller does next.
  void post(std::function<void()> fn) const;

  // Runs `fn` on the session's loop and resumes the caller on its own executor with what it gives
  // (a value, or an Async<T> awaited there) or throws. A cancellation of the caller reaches an
  // awaited `fn`, and the caller goes on once `fn` has ended.
  template <class F>
  auto call(F fn) const -> dovek_async::Async<typename dovek_async::detail::CallResult<F>::type> {
    if (loop_) return dovek_async::call(*loop_, std::move(fn));
    return in_place(std::move(fn));
  }

 private:
  template <class F>
  static auto in_place(F fn) -> dovek_async::Async<typename dovek_async::detail::CallResult<F>::type> {
    using T = typename dovek_async::detail::CallResult<F>::type;
    using R = std::invoke_result_t<F&>;
    if constexpr (dovek_async::detail::IsAsync<R>::value) {
      if constexpr (std::is_void_v<T>) {
        co_await fn();
      } else {
        co_return co_await fn();
      }
    } else if constexpr (std::is_void_v<T>) {
      fn();
    } else {
      co_return fn();
    }
  }

  std::optional<dovek_async::Loop> loop_;
  std::shared_ptr<const void> seat_;
};

// State that lives on a session's loop, reached through its handle: `call(fn(State&))` and
// `post(fn(State&))`. Each call and post keeps the state alive until its function has ended, so a
// session that ends while calls still wait for the loop frees nothing they use.
template <class State>
class SessionActor {
 public:
  template <class... Args>
  explicit SessionActor(SessionLoop loop, Args&&... args)
      : loop_(std::move(loop)), state_(std::make_shared<State>(std::forward<Args>(args)...)) {}

  const SessionLoop& loop() const { return loop_; }

  template <class F>
  auto call(F fn) const {
    return loop_.call([state = state_, fn = std::move(fn)]() mutable { return fn(*state); });
  }
  template <class F>
  void post(F fn) const {
    loop_.post([state = state_, fn = std::move(fn)]() mutable { fn(*state); });
  }

  // The state in place, for code that runs on the session's loop already (`loop().here()`).
  State& on_loop() const { return *state_; }

 private:
  SessionLoop loop_;
  std::shared_ptr<State> state_;
};

}  // namespace dovek_app_server::backend
