#include "async/task.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "async/asio.h"
#include "async/runtime.h"
#include "async/runtime_state.h"
#include "async/shielded.h"
#include "async/thread.h"
#include "async/waiters.h"

namespace dovek_async::detail {

class TaskCore {
 public:
  explicit TaskCore(Executor ex) : ex(std::move(ex)) {}
  Executor ex;
  asio::cancellation_signal signal;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // An abort before the body's first step is kept for that step to send (see `once_started`).
  bool started = false;
  bool aborted_early = false;
  std::exception_ptr error;
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
  // The runtime that cancels the task at its end, and the task's place in its list.
  std::shared_ptr<RuntimeState> runtime;
  uint64_t root = 0;

  void finish(std::exception_ptr e) {
    uint64_t id;
    {
      std::lock_guard lock(mu);
      done = true;
      error = e;
      id = root;
      root = 0;
    }
    if (runtime) runtime->remove_root(id);
    cv.notify_all();
    waiters->notify_all();
    if (runtime) runtime->task_ended();
  }
};

namespace {

void post_abort(const std::shared_ptr<TaskCore>& core) {
  asio::post(core->ex, [core] { core->signal.emit(asio::cancellation_type::terminal); });
}

// The task's body, once it runs on its executor. Asio (1.81) throws out of a spawned coroutine's
// own frame, past its completion handler and so out of the thread, when a cancellation reaches
// the coroutine before its first step there: an abort that comes so early is sent from here,
// behind the body's first step, as it would have come had it been later.
Async<void> once_started(std::shared_ptr<TaskCore> core, Async<void> task) {
  bool aborted;
  {
    std::lock_guard lock(core->mu);
    core->started = true;
    aborted = core->aborted_early;
  }
  if (aborted) post_abort(core);
  co_await std::move(task);
}

}  // namespace

std::shared_ptr<TaskCore> spawn_core(Executor ex, Async<void> task) {
  auto on = task_executor(ex);
  auto core = std::make_shared<TaskCore>(on);
  core->runtime = state_of(ex);
  bool cancelled = false;
  if (core->runtime) {
    core->runtime->task_started();
    std::weak_ptr<TaskCore> weak = core;
    uint64_t id = core->runtime->add_root([weak] {
      if (auto c = weak.lock()) abort_core(c);
    });
    std::lock_guard lock(core->mu);
    core->root = id;
    cancelled = id == 0;
  }
  asio::co_spawn(on, once_started(core, std::move(task)),
                 asio::bind_cancellation_slot(core->signal.slot(), [core](std::exception_ptr e) { core->finish(e); }));
  // Spawned while its runtime ends: it starts cancelled.
  if (cancelled) abort_core(core);
  return core;
}

void abort_core(const std::shared_ptr<TaskCore>& core) {
  {
    std::lock_guard lock(core->mu);
    if (!core->started) {
      core->aborted_early = true;
      return;
    }
  }
  post_abort(core);
}

bool core_finished(TaskCore& c) {
  std::lock_guard lock(c.mu);
  return c.done;
}

Readiness core_readiness(const std::shared_ptr<TaskCore>& core) {
  return Readiness{core->waiters, [core] {
                     std::lock_guard lock(core->mu);
                     return core->done;
                   }};
}

void wait_core(TaskCore& c) {
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&] { return c.done; });
  if (c.error) std::rethrow_exception(c.error);
}

Async<void> join_core(std::shared_ptr<TaskCore> core) {
  std::function<bool()> ready = [core] {
    std::lock_guard lock(core->mu);
    return core->done;
  };
  auto op = wait_until(core->waiters, std::move(ready));
  co_await std::move(op);
  std::lock_guard lock(core->mu);
  if (core->error) std::rethrow_exception(core->error);
}

Async<std::optional<Executor>> callers_blocking_pool() {
  auto here = co_await asio::this_coro::executor;
  co_return blocking_pool_of(here);
}

// The job is a plain function on the pool and its end goes straight to the caller's executor: a
// coroutine spawned on the pool (Asio 1.81's co_spawn) queues its completion on the pool once more,
// so under a queue of jobs each caller waited for every job queued after its own to start. The
// job is not tied to the caller's cancellation: a blocking call cannot be interrupted.
Async<void> run_job(Executor pool, std::unique_ptr<BlockingJob> job) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [](auto handler, const Executor& pool, std::unique_ptr<BlockingJob> job) {
        auto back = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), back = std::move(back), job = std::move(job)]() mutable {
          std::exception_ptr error;
          try {
            job->run();
          } catch (...) {
            error = std::current_exception();
          }
          // `f` goes on the pool, before its caller resumes.
          job.reset();
          auto to = back.get_executor();
          asio::dispatch(to, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          back.reset();
        });
      },
      asio::use_awaitable, pool, std::move(job));
}

namespace {

// Waits until `ready`; an abort of the wait calls `on_abort` and still waits, since the task uses
// what its caller lent it, whatever aborts follow. Gives the first abort back, or none.
Async<std::exception_ptr> await_end(std::shared_ptr<Waiters> waiters, std::function<bool()> ready,
                                    const std::function<void()>& on_abort) {
  std::exception_ptr aborted;
  try {
    co_await wait_until(waiters, ready);
  } catch (...) {
    aborted = std::current_exception();
  }
  if (!aborted) co_return nullptr;
  if (on_abort) on_abort();
  while (!ready()) {
    try {
      co_await asio::this_coro::reset_cancellation_state();
      co_await wait_until(waiters, ready);
    } catch (...) {
      if (on_abort) on_abort();
    }
  }
  co_return aborted;
}

struct OwnThread {
  std::mutex mu;
  bool done = false;
  std::exception_ptr error;
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
};

}  // namespace

Async<void> own_thread_core(Async<void> task, std::function<void()> on_abort) {
  auto run = std::make_shared<OwnThread>();
  auto ex = co_await asio::this_coro::executor;
  // Owned by the caller's runtime, which joins it at its end.
  auto held = std::make_shared<Async<void>>(std::move(task));
  auto thread = spawn_thread(ex, "own-task", [run, held](std::stop_token) {
    std::exception_ptr error;
    try {
      run_here(std::move(*held));
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(run->mu);
      run->error = error;
      run->done = true;
    }
    run->waiters->notify_all();
  });
  std::function<bool()> ready = [run] {
    std::lock_guard lock(run->mu);
    return run->done;
  };
  // The end is awaited (not joined, which would hold a thread of the runtime that the task may
  // need to finish).
  if (auto aborted = co_await await_end(run->waiters, ready, on_abort)) {
    thread.join();
    std::rethrow_exception(aborted);
  }
  thread.join();
  if (run->error) std::rethrow_exception(run->error);
}

Async<void> shielded_core(Async<void> task, std::function<void()> on_abort) {
  auto ex = co_await asio::this_coro::executor;
  auto core = spawn_core(ex, std::move(task));
  std::function<bool()> ready = [core] { return core_finished(*core); };
  if (auto aborted = co_await await_end(core->waiters, ready, on_abort)) std::rethrow_exception(aborted);
  std::lock_guard lock(core->mu);
  if (core->error) std::rethrow_exception(core->error);
}

}  // namespace dovek_async::detail

namespace dovek_async {

void run_here(Async<void> task) {
  std::exception_ptr error;
  {
    asio::io_context io(1);
    // Held until the task ends: a wait on work elsewhere leaves the loop nothing of its own.
    auto work = asio::make_work_guard(io);
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      work.reset();
    });
    io.run();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace dovek_async
