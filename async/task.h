#pragma once

// Starting tasks and joining or aborting them, and running blocking work off the io_context.
// Includes Asio: for .cpp files.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "async/asio.h"
#include "async/waiters.h"

namespace dovek_async {

// A spawned task: join it (awaiting or blocking) or abort it. Aborting emits terminal
// cancellation into the task, so a waiting read, timer or child process wakes at once; the task
// then ends with an operation_aborted error unless it handles it. Dropping the handle detaches.
template <class T>
class TaskHandle {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    Executor ex;
    asio::cancellation_signal signal;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
  };

 public:
  void abort() const {
    asio::post(state_->ex, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }
  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
  }
  // Blocks the calling thread, which must not be one of the runtime's.
  T wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
    return result_locked();
  }
  Async<T> join() const {
    auto s = state_;
    std::function<bool()> ready = [s] {
      std::lock_guard lock(s->mu);
      return s->done;
    };
    auto op = wait_until(s->waiters, std::move(ready));
    co_await std::move(op);
    std::lock_guard lock(s->mu);
    co_return result_locked();
  }

  template <class U>
  friend TaskHandle<U> spawn(Executor ex, Async<U> task);

 private:
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  T result_locked() const {
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }
  void finish(std::exception_ptr e, std::optional<Stored> v) const {
    {
      std::lock_guard lock(state_->mu);
      state_->done = true;
      state_->error = e;
      state_->value = std::move(v);
    }
    state_->cv.notify_all();
    state_->waiters->notify_all();
  }
  std::shared_ptr<State> state_;
};

// Starts `task` on a strand of `ex`.
template <class T>
TaskHandle<T> spawn(Executor ex, Async<T> task) {
  auto strand = asio::make_strand(ex);
  auto state = std::make_shared<typename TaskHandle<T>::State>(strand);
  TaskHandle<T> handle(state);
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [handle](std::exception_ptr e) { handle.finish(e, std::monostate{}); }));
  } else {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [handle](std::exception_ptr e, T v) {
                     handle.finish(e, e ? std::nullopt : std::optional<T>(std::move(v)));
                   }));
  }
  return handle;
}

namespace detail {

// A plain coroutine, not a capturing lambda: its frame owns `f`, so nothing is left for GCC 12 to
// destroy twice.
template <class R, class F>
Async<R> call_owned(F f) {
  co_return f();
}

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller with its result (or its exception).
template <class F>
auto run_blocking(Executor pool, F f) -> Async<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto op = asio::co_spawn(pool, detail::call_owned<R, F>(std::move(f)), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace dovek_async
