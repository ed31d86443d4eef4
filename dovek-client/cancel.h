#pragma once

// A front end's cancellation token: the sending side of a watch of one flag. Copies are further
// senders; when the last one goes the watch is closed and every watcher is woken, so nobody waits
// on a token that can no longer fire.

#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"

namespace dovek_client::cancel {

struct WatchState;

class CancelWatch {
 public:
  explicit CancelWatch(std::shared_ptr<WatchState> s) : s_(std::move(s)) {}
  bool is_cancelled() const;
  // Every sender is gone.
  bool is_closed() const;
  // Completes once the flag is set or the watch is closed, at once when it already is.
  dovek_async::Async<void> changed() const;

 private:
  std::shared_ptr<WatchState> s_;
};

class Cancellation {
 public:
  Cancellation();
  Cancellation(const Cancellation& other);
  Cancellation& operator=(const Cancellation& other);
  Cancellation(Cancellation&& other) noexcept;
  Cancellation& operator=(Cancellation&& other) noexcept;
  ~Cancellation();

  // Sets the flag and wakes every watcher, also when it was set already. Never fails.
  void cancel() const;
  // Clears a set flag and wakes every watcher; a clear flag stays as it is and nobody wakes.
  void reset() const;
  bool is_cancelled() const;
  // Completes at once when the flag is set at the call, else at the first change after the call
  // (a cancel at once undone by a reset still completes it). Meant to be raced against the work
  // it guards.
  dovek_async::Async<void> cancelled() const;
  CancelWatch watch() const;

 private:
  void release();
  std::shared_ptr<WatchState> s_;
};

// A request of the interface to the server that still waits for its reply. Dropped while the
// request is outstanding (its task abandoned, say), it cancels the request's token first, then
// lets go of its texts and the token.
class CancelOnDrop {
 public:
  CancelOnDrop(std::vector<std::string> request, Cancellation token)
      : request_(std::move(request)), token_(std::move(token)) {}
  CancelOnDrop(CancelOnDrop&&) = delete;
  ~CancelOnDrop();

  // The reply has arrived: nothing is left to cancel.
  void finish() { outstanding_ = false; }
  const std::vector<std::string>& request() const { return request_; }

 private:
  std::vector<std::string> request_;
  Cancellation token_;
  bool outstanding_ = true;
};

}  // namespace dovek_client::cancel
