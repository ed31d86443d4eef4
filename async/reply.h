#pragma once

// One answer from one sender to one receiver, the reply to a request sent as a message. The
// receiver learns when the sender went without answering; the sender learns whether the answer
// reached a receiver still there. A receiver that gives up can take an answer that arrived
// meanwhile (`abandon`), so nothing handed over is lost unseen. Either end may be on any loop or
// thread; both hold the untyped core, so an end can be moved and dropped where T is incomplete.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "async/fwd.h"
#include "async/readiness.h"

namespace dovek_async {

class Waiters;

namespace detail {

struct ReplyCore {
  ReplyCore();
  std::mutex mu;  // held for a look or a change only
  bool answered = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<Waiters> waiters;
  // Ends the sender's side, answered or not, and wakes the receiver.
  void sender_left();
  void receiver_left();
  bool closed();
  bool settled();
  // Completes once an answer is there or the sender has gone.
  Async<void> wait_settled();
  // The same, or false once `deadline` has passed first.
  Async<bool> settled_by(std::chrono::steady_clock::time_point deadline);
};

template <class T>
struct ReplyState final : ReplyCore {
  std::optional<T> value;
};

}  // namespace detail

// The sending half: answered at most once; going unanswered tells the receiver so.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyCore> core) : core_(std::move(core)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { drop(); }

  // Not yet answered nor dropped.
  explicit operator bool() const { return core_ != nullptr; }
  // Whether the answer reached a receiver still there; otherwise it is dropped.
  bool send(T value) {
    auto core = std::move(core_);
    if (!core) return false;
    bool taken = false;
    {
      std::lock_guard lock(core->mu);
      if (!core->receiver_gone && !core->answered) {
        static_cast<detail::ReplyState<T>&>(*core).value.emplace(std::move(value));
        core->answered = true;
        taken = true;
      }
    }
    core->sender_left();
    return taken;
  }
  // The receiver has gone or given up: an answer would be dropped.
  bool is_closed() const { return !core_ || core_->closed(); }
  // Goes without answering; the receiver gets none.
  void drop() {
    if (auto core = std::move(core_)) core->sender_left();
  }

 private:
  std::shared_ptr<detail::ReplyCore> core_;
};

// The receiving half. Going (or `close`) makes later sends fail.
template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyCore> core) : core_(std::move(core)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() { close(); }

  // The answer, or none once the sender has gone without one. A cancelled wait takes nothing: the
  // answer stays for a later receive or `abandon`.
  Async<std::optional<T>> receive() {
    if (!core_) co_return std::nullopt;
    auto core = core_;
    auto op = core->wait_settled();
    co_await std::move(op);
    co_return try_receive();
  }
  // Whether an answer came or the sender went by `deadline`, taking nothing: then `try_receive`
  // has the answer, or `abandon` one that came as the deadline passed. One wait, however far off.
  Async<bool> settled_by(std::chrono::steady_clock::time_point deadline) {
    if (!core_) co_return true;
    auto core = core_;
    auto op = core->settled_by(deadline);
    co_return co_await std::move(op);
  }
  // The answer if it is there now.
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mu);
    return std::exchange(static_cast<detail::ReplyState<T>&>(*core_).value, std::nullopt);
  }
  // Whether `receive` would complete at once: an answer is there or the sender has gone.
  bool settled() const { return !core_ || core_->settled(); }
  // The same as a source of a wait on several (first_ready), which takes nothing: `try_receive`
  // then has the answer.
  Readiness readiness() const {
    if (!core_) return Readiness{nullptr, [] { return true; }};
    return Readiness{core_->waiters, [core = core_] { return core->settled(); }};
  }
  // Later sends fail; an answer already sent stays receivable.
  void close() {
    if (core_) core_->receiver_left();
  }
  // Gives up: later sends fail, and an answer already sent is handed back.
  std::optional<T> abandon() {
    close();
    return try_receive();
  }

 private:
  std::shared_ptr<detail::ReplyCore> core_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto core = std::make_shared<detail::ReplyState<T>>();
  return {ReplySender<T>(core), ReplyReceiver<T>(core)};
}

}  // namespace dovek_async
