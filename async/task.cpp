#include "async/task.h"

#include <condition_variable>
#include <mutex>

#include "async/asio.h"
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
  std::exception_ptr error;
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();

  void finish(std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      done = true;
      error = e;
    }
    cv.notify_all();
    waiters->notify_all();
  }
};

std::shared_ptr<TaskCore> spawn_core(Executor ex, Async<void> task) {
  auto strand = asio::make_strand(ex);
  auto core = std::make_shared<TaskCore>(strand);
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(core->signal.slot(), [core](std::exception_ptr e) { core->finish(e); }));
  return core;
}

void abort_core(const std::shared_ptr<TaskCore>& core) {
  asio::post(core->ex, [core] { core->signal.emit(asio::cancellation_type::terminal); });
}

bool core_finished(TaskCore& c) {
  std::lock_guard lock(c.mu);
  return c.done;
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

namespace {

// A plain coroutine, not a capturing lambda: its frame owns the job, so the job and what it
// captures are destroyed on the pool, once.
Async<void> run_owned(std::unique_ptr<BlockingJob> job) {
  job->run();
  co_return;
}

}  // namespace

Async<void> run_job(Executor pool, std::unique_ptr<BlockingJob> job) {
  auto op = asio::co_spawn(pool, run_owned(std::move(job)), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace dovek_async::detail
