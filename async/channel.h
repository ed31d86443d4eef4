#pragma once

// Queues between tasks and threads, thread-safe. The queue itself is compiled once
// (async/channel.cpp); what stays here is the small typed layer that boxes an item for it.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "async/awaitable.h"
#include "async/readiness.h"

namespace dovek_async {

class Waiters;

// A wake-up of one waiting coroutine, sent from any thread. One sent while nobody waits is kept
// for the next wait, and more of them meanwhile are the same one.
class Wakeup {
 public:
  explicit Wakeup(Executor ex);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();
  // A wake-up of its own at `at`, in place of the one set before: a loop that waits for events
  // and a deadline alike waits once, with no timer to cancel. Called from one thread at a time.
  void notify_at(std::chrono::steady_clock::time_point at);
  // Completes at the next wake-up, at once for a kept one. Per-operation cancellation of the
  // awaiting coroutine ends it with an exception.
  Async<void> wait();
  // The same as a quiet wait (async/race.h): no error at the wake-up, the error `wait` throws
  // when per-operation cancellation ended the wait first.
  Async<boost::system::error_code> woken();
  // Takes a kept wake-up without waiting: true when there was one.
  bool take_kept();
  // The wake-up of `notify_at` no longer comes, and no longer keeps its loop from ending.
  void clear_deadline();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a send that does not wait did.
enum class TrySend {
  Sent,
  Full,    // no room; the item stays with the caller
  Closed,  // the queue takes no more items; the item stays with the caller
};

namespace detail {

// An item in the channel, of whatever type its queue carries.
struct QueueBox {
  virtual ~QueueBox() = default;
};

template <class T>
struct TypedBox final : QueueBox {
  explicit TypedBox(T v) : value(std::move(v)) {}
  T value;
};

class QueueCore {
 public:
  QueueCore(const Executor& counted_on, size_t capacity);
  explicit QueueCore(size_t capacity);
  ~QueueCore();
  Async<bool> send(std::unique_ptr<QueueBox> box);
  // `box` is taken only when it was sent.
  TrySend try_send(std::unique_ptr<QueueBox>& box);
  // Null when the queue was closed, or is finished and empty.
  Async<std::unique_ptr<QueueBox>> receive();
  std::unique_ptr<QueueBox> try_receive();
  bool send_blocking(std::unique_ptr<QueueBox> box, const std::stop_token& stop);
  std::unique_ptr<QueueBox> receive_blocking(const std::stop_token& stop);
  void finish();
  void close();
  bool ready() const;
  Readiness readiness() const;
  const std::shared_ptr<Waiters>& waiters() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace detail

// A bounded queue (of at least one item): items come out in the order they went in, from any
// number of senders. It ends in one of two ways: `finish` (the senders are done: what is waiting
// still comes out, then `receive` gives none) or `close` (the receiver is gone: waiting items are
// dropped, and every send and receive, waiting or not, fails at once). No runtime owns it and it
// keeps no executor: a waiting coroutine resumes on its own executor, so either end may live on
// any runtime, or on a plain thread (the blocking calls), and whoever lets go last frees it.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : core_(capacity) {}
  // The same; builds with assertions count it against the runtime of `counted_on` while it lives
  // (a queue left when its runtime ends is a leak there).
  Queue(const Executor& counted_on, size_t capacity) : core_(counted_on, capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room; false when the item could not be sent.
  Async<bool> send(T item) {
    auto op = core_.send(std::make_unique<detail::TypedBox<T>>(std::move(item)));
    co_return co_await std::move(op);
  }
  // Queues `item` if there is room now. Unless it was sent, `item` is left as it was.
  TrySend try_send(T& item) {
    std::unique_ptr<detail::QueueBox> box = std::make_unique<detail::TypedBox<T>>(std::move(item));
    TrySend r = core_.try_send(box);
    if (r != TrySend::Sent) item = std::move(static_cast<detail::TypedBox<T>&>(*box).value);
    return r;
  }
  // No further item goes in; a send waiting for room meanwhile may still get through.
  void finish() { core_.finish(); }
  // Ends the queue at once for both sides; waiting items are dropped.
  void close() { core_.close(); }
  // The next item; none when the queue was closed, or was finished and is empty.
  Async<std::optional<T>> receive() {
    auto op = core_.receive();
    auto box = co_await std::move(op);
    if (!box) co_return std::nullopt;
    co_return std::move(static_cast<detail::TypedBox<T>&>(*box).value);
  }
  // Takes one waiting item into `out` without waiting; false when none is waiting.
  bool try_receive(T& out) {
    auto box = core_.try_receive();
    if (!box) return false;
    out = std::move(static_cast<detail::TypedBox<T>&>(*box).value);
    return true;
  }
  // A receive would not wait: an item waits, or the queue has ended.
  bool ready() const { return core_.ready(); }
  // The same as a source of a wait on several (first_ready), after which the item is taken
  // without waiting.
  Readiness readiness() const { return core_.readiness(); }
  // Notified after every change, for a loop that waits on this queue beside other sources and
  // subscribes before it checks `ready`.
  const std::shared_ptr<Waiters>& waiters() const { return core_.waiters(); }
  // The same as send and receive for a plain thread, which they block (never one of a runtime's
  // event loop); a stop request ends the wait as a failure.
  bool send_blocking(T item, const std::stop_token& stop = {}) {
    return core_.send_blocking(std::make_unique<detail::TypedBox<T>>(std::move(item)), stop);
  }
  std::optional<T> receive_blocking(const std::stop_token& stop = {}) {
    auto box = core_.receive_blocking(stop);
    if (!box) return std::nullopt;
    return std::move(static_cast<detail::TypedBox<T>&>(*box).value);
  }

 private:
  detail::QueueCore core_;
};

}  // namespace dovek_async
