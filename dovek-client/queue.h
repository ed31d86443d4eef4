#pragma once

// The two ends of a queue between tasks, as the client's transport and notifications use it:
// sending handles are shared (the queue finishes when the last one goes), the receiving end is
// one (when it goes, waiting items are dropped, sends fail, and whoever asked is told).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/channel.h"

namespace dovek_client::queue {

namespace detail {

// The callbacks that wait for the receiver to go, newest first. The list is replaced whole in one
// atomic step, and taking it away for good (none left) is the receiver's going.
struct OnGone {
  std::function<void()> call;
  std::shared_ptr<const OnGone> next;
};

template <class T>
struct Shared {
  Shared(dovek_async::Executor ex, size_t capacity) : items(std::move(ex), capacity) {}
  dovek_async::Queue<T> items;
  // An empty head while the receiver is there, none once it went.
  std::atomic<std::shared_ptr<const OnGone>> on_gone{std::make_shared<const OnGone>()};

  bool receiver_gone() const { return on_gone.load() == nullptr; }
  // False when the receiver went already; `f` is then left as it was.
  bool add_on_gone(std::function<void()>& f) {
    auto head = on_gone.load();
    auto node = std::make_shared<OnGone>(OnGone{std::move(f), nullptr});
    do {
      if (!head) {
        f = std::move(node->call);
        return false;
      }
      node->next = head;
    } while (!on_gone.compare_exchange_weak(head, node));
    return true;
  }
  void receiver_left() {
    auto head = on_gone.exchange(nullptr);
    if (!head) return;
    items.close();
    // In the order they were added.
    std::vector<const OnGone*> calls;
    for (const OnGone* n = head.get(); n; n = n->next.get())
      if (n->call) calls.push_back(n);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) (*it)->call();
  }
};

template <class T>
struct SenderLink {
  explicit SenderLink(std::shared_ptr<Shared<T>> s) : shared(std::move(s)) {}
  ~SenderLink() { shared->items.finish(); }
  SenderLink(const SenderLink&) = delete;
  SenderLink& operator=(const SenderLink&) = delete;
  std::shared_ptr<Shared<T>> shared;
};

template <class T>
dovek_async::Async<bool> send_on(std::shared_ptr<SenderLink<T>> link, T item) {
  auto op = link->shared->items.send(std::move(item));
  co_return co_await std::move(op);
}

template <class T>
dovek_async::Async<std::optional<T>> receive_on(std::shared_ptr<Shared<T>> shared) {
  auto op = shared->items.receive();
  co_return co_await std::move(op);
}

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::SenderLink<T>> link) : link_(std::move(link)) {}

  // Waits for room; false when the receiver is gone.
  [[nodiscard]] dovek_async::Async<bool> send(T item) const { return detail::send_on<T>(link_, std::move(item)); }
  // Without waiting; unless it was sent, `item` stays as it was.
  dovek_async::TrySend try_send(T& item) const { return link_->shared->items.try_send(item); }
  bool receiver_gone() const { return link_->shared->receiver_gone(); }
  // Runs `f` once when the receiver goes; at once when it is gone already.
  void on_receiver_gone(std::function<void()> f) const {
    if (!link_->shared->add_on_gone(f)) f();
  }
  explicit operator bool() const { return link_ != nullptr; }
  // This handle lets go; the queue finishes once no handle is left.
  void reset() { link_.reset(); }

 private:
  std::shared_ptr<detail::SenderLink<T>> link_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; none once every sender is gone and the queue is empty, or after close.
  [[nodiscard]] dovek_async::Async<std::optional<T>> next() const { return detail::receive_on<T>(shared_); }
  bool try_next(T& out) const { return shared_->items.try_receive(out); }
  // Whether `next` would complete at once; with nothing for `try_next`, the queue has ended.
  bool ready() const { return shared_->items.ready(); }
  // The same as a source of a wait on several (dovek_async::first_ready).
  dovek_async::Readiness readiness() const { return shared_->items.readiness(); }
  // Notified after every change of the queue (see dovek_async::Waiters).
  const std::shared_ptr<dovek_async::Waiters>& waiters() const { return shared_->items.waiters(); }
  // As if this end were dropped: waiting items go, sends fail, the senders' callbacks run.
  void close() {
    if (shared_) shared_->receiver_left();
  }
  explicit operator bool() const { return shared_ != nullptr; }

  // A handle that can close this end from elsewhere (from any thread) without owning it.
  std::function<void()> closer() const {
    std::weak_ptr<detail::Shared<T>> weak = shared_;
    return [weak] {
      if (auto s = weak.lock()) s->receiver_left();
    };
  }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(dovek_async::Executor ex, size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(ex), capacity);
  return {Sender<T>(std::make_shared<detail::SenderLink<T>>(shared)), Receiver<T>(shared)};
}

}  // namespace dovek_client::queue
