#pragma once

// What a runtime keeps of the work started on it, for async/'s own sources: the threads it
// owns, the tasks and waits it cancels at its end, and (in builds with assertions) the count of
// its live queues and threads. Found from any executor of the runtime (state_of).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "async/fwd.h"
#include "async/thread.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_async::detail {

struct LoopState;

struct ThreadState {
  std::string name;
  std::stop_source stop;
  std::thread thread;
  std::mutex mu;
  bool done = false;
  // Taken by whoever joins, so that a handle and the owner never join at once.
  std::mutex join_mu;
  std::shared_ptr<Waiters> waiters;
  void join();
};

// The threads one owner joins.
class ThreadRegistry {
 public:
  OwnedThread spawn(std::string name, std::function<void(std::stop_token)> fn, std::atomic<long>* live);
  // Asks every thread to stop, and those started from now on at their start.
  void stop_all();
  // Joins every thread, also those started while it joins.
  void join_all();

 private:
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<ThreadState>> threads_;
};

struct RuntimeState {
  ThreadRegistry threads;
  // The runtime's loops, set at its start, handed out in turn (valid while the runtime lives, as
  // a Loop is).
  std::vector<LoopState*> loops;
  std::atomic<size_t> next_loop{0};
  LoopState* take_loop() { return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  std::atomic<long> live_queues{0};
  std::atomic<long> live_threads{0};
  // The runtime's blocking pool, set at its start.
  std::shared_ptr<const Executor> pool;

  // A root of work on the runtime (a spawned task, a signal wait) and how to cancel it; removed
  // when it ends by itself. 0 once the roots are cancelled: the caller cancels it itself, once it
  // has started it.
  uint64_t add_root(std::function<void()> cancel);
  void remove_root(uint64_t id);
  // Cancels every root, and those added from now on at once.
  void cancel_roots();

  // The tasks spawned on the runtime that have not ended yet, for its end to await.
  void task_started();
  void task_ended();
  // Until no such task is left, or the deadline passes.
  void await_tasks(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  long live_tasks_ = 0;
  std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> roots_;
};

// The event loop (its execution context) that this thread runs now, a runtime's; null on any
// other thread.
const void* running_loop();

// The state of the runtime whose event loop or blocking pool runs `ex`; null for any other.
std::shared_ptr<RuntimeState> state_of(const Executor& ex);

// The executor a task runs on. On a loop, the loop's own: its one thread already runs one thing
// at a time. Anywhere else (the blocking pool) a strand of its own over `ex`, so that the task's
// branches never run at once.
Executor task_executor(const Executor& ex);

// Counts a live queue against a runtime while it lives (builds with assertions check the count).
class QueueCount {
 public:
  explicit QueueCount(const Executor& ex);
  ~QueueCount();
  QueueCount(const QueueCount&) = delete;
  QueueCount& operator=(const QueueCount&) = delete;

 private:
  std::shared_ptr<RuntimeState> state_;
};

}  // namespace dovek_async::detail
