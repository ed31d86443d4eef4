#pragma once

// Requests sent and not yet answered: each id with the callers that wait for its answer. A
// caller waits on a one-shot reply whose sending end the table holds: answered once, or dropped
// without an answer, which the caller takes for the connection gone. A caller that gives up
// closes its end, and a late answer is dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "async/reply.h"

namespace dovek_child_rpc {

// The calls in flight, numbered from `first_id` on, with what the caller notes of each. It takes
// no lock: its owner keeps it on one loop or behind its own.
template <class T, class Info>
class Calls {
 public:
  struct Call {
    Info info;
    std::vector<dovek_async::ReplySender<T>> waiters;
  };

  explicit Calls(uint64_t first_id) : next_(first_id) {}

  // The id of a new call that `waiter` waits for.
  uint64_t add(Info info, dovek_async::ReplySender<T> waiter) {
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
  // Routes the answer to `id` to its callers: each one still waiting gets `make(info)`. False when
  // `id` is not in flight. The answers go out on this thread, so an owner behind a lock takes the
  // call out under it and answers with answer() after.
  template <class Make>
  bool settle(uint64_t id, Make&& make) {
    auto call = take(id);
    if (!call) return false;
    answer(*call, make);
    return true;
  }
  template <class Make>
  static void answer(Call& call, Make&& make) {
    for (auto& waiter : call.waiters) {
      if (!waiter.is_closed()) (void)waiter.send(make(std::as_const(call.info)));
    }
  }
  std::map<uint64_t, Call> take_all() { return std::exchange(calls_, {}); }
  std::map<uint64_t, Call>& in_flight() { return calls_; }
  size_t size() const { return calls_.size(); }
  bool empty() const { return calls_.empty(); }
  // A caller still waits for one of the answers.
  bool awaited() const {
    for (const auto& [id, call] : calls_) {
      for (const auto& w : call.waiters) {
        if (!w.is_closed()) return true;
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
