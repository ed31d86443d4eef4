#pragma once

// The process's async runtime: a few loops (each one event loop run by one thread, async/loop.h)
// for the tasks, and one thread pool for blocking work (files, fsync, git, DNS). Nothing blocks a
// loop's thread.
// The runtime owns the threads started on it (spawn_thread) and cancels the tasks spawned on it
// at its end, so that nothing it frees is still in use.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

#include "async/fwd.h"

namespace dovek_async {

class Loop;
class OwnedThread;

// A runtime that could not start: the system refused one of its threads. Nothing of it runs.
class RuntimeStartError : public std::system_error {
 public:
  using std::system_error::system_error;
};

class Runtime {
 public:
  // `loops` 0 takes the number of processors, at most 4; `blocking_threads` 0 takes 4.
  explicit Runtime(unsigned loops = 0, unsigned blocking_threads = 0);
  // In order: asks its threads to stop and cancels its tasks; joins its threads while the loops
  // still run; lets the loops run until its tasks are over (they are stopped after a deadline);
  // joins the loops' and the pool's threads; frees. Builds with assertions abort when a queue
  // made on it or a thread of it is still alive then.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the next loop in turn, so that the tasks started on them spread over the loops.
  Executor executor();
  // The next loop in turn, and loop `i` (modulo their count).
  Loop loop();
  Loop loop(size_t i);
  size_t loop_count() const;
  // The blocking pool, for run_blocking (async/task.h).
  Executor blocking_executor();
  // Runs `f` on the first loop and blocks the caller, which must not be one of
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

// A loop runs briefly each time it wakes, and someone waits for what it does then (a streamed
// chunk on its way to a viewer). On a machine with more busy threads than processors, a thread
// with the default slice waits for a busy thread's whole slice, at every wake-up and every time
// it is preempted, a few milliseconds each. The shortest slice lets the calling thread run as soon
// as it wakes; its share of the processor stays the same. Threads and processes it starts take
// the default again. A kernel without slices for ordinary threads keeps its default. Every loop's
// thread asks for it; so does a thread that stands for one, such as a benchmark's reader.
void ask_for_short_slices();

// Queues `f` to run on `ex` (the blocking pool's, for one) and returns at once.
void post(Executor ex, std::function<void()> f);

// The blocking pool of the runtime whose loop or pool runs `ex`, for a task that is handed no
// pool of its own; none for an executor of anything else (a plain thread's event loop).
std::optional<Executor> blocking_pool_of(const Executor& ex);

}  // namespace dovek_async
