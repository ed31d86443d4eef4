#pragma once

// Requests sent and not yet answered: each id with the callers that wait for its answer. A
// caller waits on a one-shot reply, whose other end the table holds: set once, or dropped
// without a value, which the caller takes for the connection gone. A caller that gives up
// abandons its reply, and a late answer is dropped.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/fwd.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_child_rpc {

namespace detail {

struct SlotState {
  SlotState();
  std::mutex mu;
  bool done = false;  // set, or its promise gone
  bool abandoned = false;
  std::shared_ptr<dovek_async::Waiters> waiters;

  // Marks the slot done and wakes its waiter.
  void finish();
};

template <class T>
struct Slot : SlotState {
  std::optional<T> value;
};

// The untyped part of a reply's waiting end.
class Waiting {
 public:
  explicit Waiting(std::shared_ptr<SlotState> s) : state_(std::move(s)) {}
  // Completes once the value is set or its promise has gone.
  [[nodiscard]] dovek_async::Async<void> wait() const;

 private:
  std::shared_ptr<SlotState> state_;
};

}  // namespace detail

// The answering end of a reply.
template <class T>
class Promise {
 public:
  Promise() = default;
  explicit Promise(std::shared_ptr<detail::Slot<T>> s) : s_(std::move(s)) {}
  Promise(Promise&& o) noexcept : s_(std::move(o.s_)) {}
  Promise& operator=(Promise&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { drop(); }

  // The caller still waits for the value.
  bool waiting() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return !s_->abandoned && !s_->done;
  }
  void set(T value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->abandoned && !s_->done) s_->value = std::move(value);
    }
    drop();
  }

 private:
  void drop() {
    if (s_) s_->finish();
    s_.reset();
  }
  std::shared_ptr<detail::Slot<T>> s_;
};

// The waiting end.
template <class T>
class Reply : public detail::Waiting {
 public:
  explicit Reply(std::shared_ptr<detail::Slot<T>> s) : Waiting(s), s_(std::move(s)) {}

  // The value, once wait() is over; none when its promise went without one.
  std::optional<T> take() const {
    std::lock_guard lock(s_->mu);
    return std::exchange(s_->value, std::nullopt);
  }
  // No longer waits: a value set later is dropped.
  void abandon() const {
    std::lock_guard lock(s_->mu);
    s_->abandoned = true;
  }

 private:
  std::shared_ptr<detail::Slot<T>> s_;
};

template <class T>
std::pair<Promise<T>, Reply<T>> make_reply() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Promise<T>(slot), Reply<T>(slot)};
}

// The calls in flight, numbered from `first_id` on, with what the caller notes of each. It takes
// no lock: its owner keeps it on one loop or behind its own.
template <class T, class Info>
class Calls {
 public:
  struct Call {
    Info info;
    std::vector<Promise<T>> waiters;
  };

  explicit Calls(uint64_t first_id) : next_(first_id) {}

  // The id of a new call that `waiter` waits for.
  uint64_t add(Info info, Promise<T> waiter) {
    const uint64_t id = next_++;
    Call call{.info = std::move(info)};
    call.waiters.push_back(std::move(waiter));
    calls_.emplace(id, std::move(call));
    return id;
  }
  // The call of `id`, taken out of the table; none when it is not in flight.
  std::optional<Call> take(uint64_t id) {
    auto node = calls_.extract(id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  }
  std::map<uint64_t, Call> take_all() { return std::exchange(calls_, {}); }
  std::map<uint64_t, Call>& in_flight() { return calls_; }
  size_t size() const { return calls_.size(); }
  bool empty() const { return calls_.empty(); }
  // A caller still waits for one of the answers.
  bool awaited() const {
    for (const auto& [id, call] : calls_) {
      for (const auto& w : call.waiters) {
        if (w.waiting()) return true;
      }
    }
    return false;
  }
  // Every call goes: its callers see the connection gone.
  void clear() { calls_.clear(); }

 private:
  uint64_t next_;
  std::map<uint64_t, Call> calls_;
};

}  // namespace dovek_child_rpc
