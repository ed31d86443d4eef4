#pragma once

// Starting tasks and joining or aborting them, and running blocking work off the io_context.
// The spawning and the pool hand-off are compiled once (async/task.cpp); what stays here is the
// small typed layer that stores a task's result, so including this costs no more than the
// awaitable type itself.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/awaitable.h"
#include "async/fwd.h"
#include "async/readiness.h"
#include "async/waiters.h"

namespace dovek_async {

namespace detail {

// The untyped part of a spawned task: its cancellation signal, completion and waiters.
class TaskCore;

std::shared_ptr<TaskCore> spawn_core(Executor ex, Async<void> task);
void abort_core(const std::shared_ptr<TaskCore>& core);
bool core_finished(TaskCore& core);
Readiness core_readiness(const std::shared_ptr<TaskCore>& core);
// Block or await the end; both rethrow the task's exception.
void wait_core(TaskCore& core);
Async<void> join_core(std::shared_ptr<TaskCore> core);

template <class T>
Async<void> store_result(Async<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

// One piece of blocking work; the pool runs it and destroys it there.
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

Async<void> run_job(Executor pool, std::unique_ptr<BlockingJob> job);

Async<void> own_thread_core(Async<void> task, std::function<void()> on_abort);

// The blocking pool of the awaiting coroutine's runtime; none on a thread's own event loop.
Async<std::optional<Executor>> callers_blocking_pool();

template <class R, class F>
struct TypedJob final : BlockingJob {
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  TypedJob(F f, std::optional<Out>* out) : f(std::move(f)), out(out) {}
  void run() override {
    if constexpr (std::is_void_v<R>) {
      f();
    } else {
      out->emplace(f());
    }
  }
  F f;
  std::optional<Out>* out;
};

}  // namespace detail

// A spawned task: join it (awaiting or blocking) or abort it. Aborting emits terminal
// cancellation into the task, so a waiting read, timer or child process wakes at once; the task
// then ends with an operation_aborted error unless it handles it. Dropping the handle leaves the
// task running; the end of its runtime cancels it.
template <class T>
class TaskHandle {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  void abort() const { detail::abort_core(core_); }
  bool is_finished() const { return detail::core_finished(*core_); }
  // The task's end as a source of a wait on several (first_ready); `join` then completes at once.
  Readiness readiness() const { return detail::core_readiness(core_); }
  // Blocks the calling thread, which must not be one of the runtime's.
  T wait() const {
    detail::wait_core(*core_);
    if constexpr (!std::is_void_v<T>) return **value_;
  }
  Async<T> join() const {
    auto core = core_;
    auto value = value_;
    auto op = detail::join_core(std::move(core));
    co_await std::move(op);
    if constexpr (!std::is_void_v<T>) co_return **value;
  }

  template <class U>
  friend TaskHandle<U> spawn(Executor ex, Async<U> task);

 private:
  TaskHandle(std::shared_ptr<detail::TaskCore> core, std::shared_ptr<std::optional<Stored>> value)
      : core_(std::move(core)), value_(std::move(value)) {}
  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<std::optional<Stored>> value_;
};

// Starts `task` on `ex`: on the loop it names, or serially on the blocking pool.
template <class T>
TaskHandle<T> spawn(Executor ex, Async<T> task) {
  using Stored = typename TaskHandle<T>::Stored;
  auto value = std::make_shared<std::optional<Stored>>();
  if constexpr (std::is_void_v<T>) {
    return TaskHandle<T>(detail::spawn_core(std::move(ex), std::move(task)), std::move(value));
  } else {
    auto stored = detail::store_result<T>(std::move(task), value);
    return TaskHandle<T>(detail::spawn_core(std::move(ex), std::move(stored)), std::move(value));
  }
}

// Runs `f` on the blocking pool and resumes the caller with its result (or its exception). `f`
// is destroyed on the pool. An abort of the caller meanwhile takes effect once `f` has returned.
template <class F>
auto run_blocking(Executor pool, F f) -> Async<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Out> out;
  auto op = detail::run_job(std::move(pool), std::make_unique<detail::TypedJob<R, F>>(std::move(f), &out));
  co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Runs `f` on the blocking pool of the caller's runtime (blocking_pool_of, async/runtime.h), for a
// task that is handed no pool of its own; in place on a thread's own event loop, which has none.
template <class F>
auto run_off_loop(F f) -> Async<std::invoke_result_t<F>> {
  auto finding = detail::callers_blocking_pool();
  auto pool = co_await std::move(finding);
  if (!pool) co_return f();
  auto running = run_blocking(std::move(*pool), std::move(f));
  co_return co_await std::move(running);
}

// Runs `task` as the only task of an event loop of its own, on a thread of its own, and resumes
// the caller with its result (or its exception) once it ends (the thread is the caller's runtime's,
// async/thread.h): for work that mixes blocking calls
// with awaits, so that it blocks no thread of the runtime and crosses to its thread once. What the
// task awaits from elsewhere (tasks of the runtime, the blocking pool) resumes it on its thread.
// When the awaiting coroutine is aborted, `on_abort` runs (it must make the task end soon) and the
// thread is waited for before the abort goes on, so the task never outlives its caller.
template <class T>
Async<T> run_on_own_thread(Async<T> task, std::function<void()> on_abort) {
  static_assert(!std::is_void_v<T>);
  auto value = std::make_shared<std::optional<T>>();
  auto op = detail::own_thread_core(detail::store_result<T>(std::move(task), value), std::move(on_abort));
  co_await std::move(op);
  co_return std::move(**value);
}

// Runs `task` on an event loop of its own on the calling thread, a plain thread (never one of a
// runtime's), until it ends; its exception is rethrown here. What it awaits from elsewhere resumes
// it on this thread.
void run_here(Async<void> task);

}  // namespace dovek_async
