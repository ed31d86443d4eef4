#pragma once

// Loops: one event-loop context run by exactly one thread of its runtime. What runs on a loop runs
// one thing at a time, so state that only its tasks touch needs no lock: its owner lives on the
// loop and everything else reaches it with `post` (fire and forget) or `call` (awaited). A handle
// is valid while its runtime lives.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/fwd.h"

namespace dovek_async {

namespace detail {
struct LoopState;
}  // namespace detail

class Loop {
 public:
  Loop() = default;
  explicit Loop(detail::LoopState* state) : state_(state) {}

  explicit operator bool() const { return state_ != nullptr; }
  // The executor of the loop's event loop: a task spawned on it runs on the loop.
  Executor executor() const;
  // The calling thread is this loop's.
  bool running_here() const;

  friend bool operator==(const Loop&, const Loop&) = default;

 private:
  detail::LoopState* state_ = nullptr;
};

// The loop that runs `ex`; none for an executor of anything else (the blocking pool, a plain
// thread's event loop).
std::optional<Loop> loop_of(const Executor& ex);
// The loop of the calling thread; none on any other thread.
std::optional<Loop> current_loop();
// The loop that runs `ex`, else one of the loops of the runtime whose blocking pool runs it, in
// turn: for work that must outlast a caller that runs elsewhere (on a thread's own event loop,
// which ends with its task). None for an executor of anything else.
std::optional<Loop> runtime_loop(const Executor& ex);

// State of one loop changed from another thread races with its owner: builds with assertions
// abort then, printing `message`. No owner (state made off every loop) is not checked.
#ifdef NDEBUG
inline void expect_on_owner(const std::optional<Loop>& /*owner*/, const char* /*message*/) {}
#else
void expect_on_owner(const std::optional<Loop>& owner, const char* message);
#endif

// Queues `fn` to run on `loop` and returns at once; `fn` is destroyed there.
void post(const Loop& loop, std::function<void()> fn);

namespace detail {

// Runs `body` on `loop` and resumes the caller on its own executor once it ends, with its
// exception. Inline when the caller already runs on the loop.
Async<void> call_core(Loop loop, Async<void> body);

template <class R>
struct IsAsync : std::false_type {};
template <class T>
struct IsAsync<Async<T>> : std::true_type {
  using inner = T;
};

template <class F, class R = std::invoke_result_t<F&>>
struct CallResult {
  using type = R;
};
template <class F, class T>
struct CallResult<F, Async<T>> {
  using type = T;
};

// A plain coroutine (never a capturing lambda, whose captures GCC 12 may free early): its frame
// owns `fn`, so `fn` is destroyed on the loop.
template <class F, class Out>
Async<void> run_call(F fn, Out* out) {
  using R = std::invoke_result_t<F&>;
  if constexpr (IsAsync<R>::value) {
    if constexpr (std::is_void_v<typename IsAsync<R>::inner>) {
      co_await fn();
    } else {
      out->emplace(co_await fn());
    }
  } else if constexpr (std::is_void_v<R>) {
    fn();
  } else {
    out->emplace(fn());
  }
}

}  // namespace detail

// Runs `fn` on `loop` and resumes the caller on its own executor with its result (or its
// exception). `fn` returns a value, or an Async<T> that is awaited there. A cancellation of the
// caller reaches an awaited `fn`, and the caller goes on once `fn` has ended: nothing it lent
// `fn` is freed while `fn` runs.
template <class F>
auto call(Loop loop, F fn) -> Async<typename detail::CallResult<F>::type> {
  using T = typename detail::CallResult<F>::type;
  using Out = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;
  Out out;
  auto op = detail::call_core(loop, detail::run_call(std::move(fn), &out));
  co_await std::move(op);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

}  // namespace dovek_async
