#pragma once

// Descriptors that someone else owns, awaited together without a thread: poll(2) as an
// awaitable, for a library that names the sockets it waits on and reads them itself.

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "async/fwd.h"

namespace dovek_async {

class Waiters;

struct FdWait {
  int fd = -1;
  bool read = false;   // wanted
  bool write = false;  // wanted
  // Set by the wait: what the descriptor is ready for (an error or hang-up counts as both).
  bool readable = false;
  bool writable = false;
};

// The descriptors of one user, watched over many waits. A descriptor joins its loop's watch list
// at its first wait and stays there until `forget`, until a wait comes from another loop, or
// until the loop ends: a stream that waits once a delta pays for arming the wait, not for joining
// and leaving the list each time. One coroutine waits at a time; the descriptors are never
// closed here.
class FdWatch {
 public:
  FdWatch();
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Completes once one of `fds` is ready for what it wants, at `deadline`, or at the next
  // notification of `interrupt`, whichever comes first; it may also complete with nothing
  // ready. Per-operation cancellation of the awaiting coroutine ends it with an exception.
  [[nodiscard]] Async<void> wait(std::span<FdWait> fds, std::optional<std::chrono::steady_clock::time_point> deadline,
                                 Waiters* interrupt);
  // `fd` is about to be closed, or is no longer watched: it leaves the list now, before its
  // number can name another descriptor.
  void forget(int fd);

  // Completes at `at`, or at the next notification of `interrupt`, whichever comes first;
  // per-operation cancellation of the awaiting coroutine ends it with an exception. The pauses
  // of one watch share a timer of their own on the loop's watch list that keeps ticking at the
  // spacing of the last two pauses asked: a reader that pauses on a fixed grid sets no timer per
  // pause, and its loop wakes once per pause.
  [[nodiscard]] Async<void> pause_until(std::chrono::steady_clock::time_point at, Waiters* interrupt);
  // The pauses' timer stops ticking (a reader that now waits for its descriptors would otherwise
  // be woken by it); the next pause sets it afresh.
  void stop_pauses();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace dovek_async
