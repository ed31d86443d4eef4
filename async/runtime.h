#pragma once

// The process's async runtime: one io_context run by a few threads for the tasks, and one
// thread pool for blocking work (files, fsync, git, DNS). Nothing blocks an io_context thread.
// The runtime owns the threads started on it (spawn_thread) and cancels the tasks spawned on it
// at its end, so that nothing it frees is still in use.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "async/fwd.h"
#include "async/thread.h"

namespace dovek_async {

class Runtime {
 public:
  // `threads` 0 takes the number of processors, at most 4; `blocking_threads` 0 takes 4.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
  // In order: asks its threads to stop and cancels its tasks; joins its threads while the event
  // loop still runs; lets the loop run until its tasks are over (it is stopped after a deadline);
  // joins the loop's and the pool's threads; frees. Builds with assertions abort when a queue
  // made on it or a thread of it is still alive then.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand of the io_context: the executor of one task and everything it spawns.
  Executor executor();
  // The blocking pool, for run_blocking (async/task.h).
  Executor blocking_executor();
  // Runs `f` on one of the runtime's threads and blocks the caller, which must not be one of
  // them, until it returns.
  void block_on(std::function<void()> f);
  // Stops the threads at once; pending tasks are dropped.
  void stop();
  // Starts `fn` on a thread that the runtime owns (async/thread.h).
  OwnedThread spawn_thread(std::string name, std::function<void(std::stop_token)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Queues `f` to run on `ex` (the blocking pool's, for one) and returns at once.
void post(Executor ex, std::function<void()> f);

}  // namespace dovek_async
