#pragma once

// The process's async runtime: one io_context run by a few threads for the tasks, and one
// thread pool for blocking work (files, fsync, git, DNS). Nothing blocks an io_context thread.

#include <functional>
#include <memory>

#include "async/fwd.h"

namespace dovek_async {

class Runtime {
 public:
  // `threads` 0 takes the number of processors, at most 4; `blocking_threads` 0 takes 4.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0);
  // Stops both and joins their threads.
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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Queues `f` to run on `ex` (the blocking pool's, for one) and returns at once.
void post(Executor ex, std::function<void()> f);

}  // namespace dovek_async
