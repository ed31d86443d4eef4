#pragma once

// A one-shot channel between tasks: one value at most, from one sender to one receiver. Dropping
// the sender unused closes the channel, so the receiver learns that no value will come; dropping
// the receiver (or closing it) makes the send fail, so the sender learns that nobody listens.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/fwd.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_tui::server_session::oneshot {

namespace detail {

struct Core {
  Core();
  std::mutex mu;
  bool filled = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<dovek_async::Waiters> waiters;
  // Wakes whoever waits; called outside `mu`.
  void wake();
  // Completes once a value is there or the sender has gone.
  dovek_async::Async<void> settled();
};

template <class T>
struct State : Core {
  std::optional<T> value;
};

}  // namespace detail

// Both ends hold the untyped core, so that an end can be moved and dropped where T is incomplete.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // False (the value is dropped) when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receiver_gone || s_->filled) return false;
      static_cast<detail::State<T>&>(*s_).value.emplace(std::move(value));
      s_->filled = true;
    }
    s_->wake();
    return true;
  }
  // The receiver has gone or closed.
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  void release() {
    auto s = std::move(s_);
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      s->sender_gone = true;
    }
    s->wake();
  }
  std::shared_ptr<detail::Core> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Later sends fail. A value already sent stays receivable.
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }
  // The value, or none once the sender has gone without one.
  dovek_async::Async<std::optional<T>> recv();
  // The value if it is there now.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    auto& slot = static_cast<detail::State<T>&>(*s_).value;
    auto v = std::move(slot);
    slot.reset();
    return v;
  }
  // Whether a value is there or the sender has gone, so `recv` would complete at once.
  bool settled() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->filled || s_->sender_gone;
  }

 private:
  std::shared_ptr<detail::Core> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::State<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace dovek_tui::server_session::oneshot
