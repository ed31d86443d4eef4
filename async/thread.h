#pragma once

// Threads that have an owner who joins them: the runtime they were started on (Runtime's end
// asks them to stop and joins them while its event loop still runs), or the process, for a
// thread started where no runtime lives. Nothing is detached. A thread that waits on a descriptor
// waits on its stop request too (StopEvent), so that it ends when asked.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "async/fwd.h"

namespace dovek_async {

namespace detail {
struct ThreadState;
struct RuntimeState;
}  // namespace detail

// A handle on an owned thread. Dropping it leaves the thread to its owner, which joins it.
class OwnedThread {
 public:
  OwnedThread() = default;
  explicit OwnedThread(std::shared_ptr<detail::ThreadState> s) : state_(std::move(s)) {}

  explicit operator bool() const { return state_ != nullptr; }
  void request_stop() const;
  bool finished() const;
  // Blocks until the thread has ended; called from the thread itself it returns at once.
  void join() const;
  // Completes once the thread's function has returned (it may still be unwinding its last
  // instructions; its owner joins it).
  [[nodiscard]] Async<void> ended() const;

 private:
  std::shared_ptr<detail::ThreadState> state_;
};

// Starts `fn` on a thread named `name` (cut to 15 characters), owned by the runtime of `ex`. An
// executor of no runtime of ours hands the thread to the process. Throws std::system_error when
// no thread starts. `fn`'s exception ends the process, as any thread's does.
OwnedThread spawn_thread(const Executor& ex, std::string name, std::function<void(std::stop_token)> fn);
// The same, owned by the process's first live runtime, else by the process itself, which stops
// and joins it at exit.
OwnedThread spawn_thread(std::string name, std::function<void(std::stop_token)> fn);

// Waits on a descriptor and on a stop request together: a blocking read or write that ends when
// its thread is asked to stop.
class StopEvent {
 public:
  enum class Wait { Ready, Stopped, TimedOut };

  explicit StopEvent(std::stop_token stop);
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  bool stop_requested() const;
  // Until `fd` is readable (or writable), the stop is requested, or the deadline passes. A
  // descriptor that reports an error or a hang-up counts as ready: the read or write that follows
  // tells what happened.
  Wait wait(int fd, bool writable, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovek_async
