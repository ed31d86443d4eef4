#include "async/channel.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include "async/asio.h"
#include "async/runtime_state.h"
#include "async/waiters.h"

namespace dovek_async {

namespace {

// Asio's channel (1.81) loses every send after a cancelled receive, so a wait that a race cancels
// would leave a wake-up deaf: its waits are kept here instead.
struct WakeWait {
  uint64_t id = 0;
  // Resumes the wait with its result, on the wait's own executor.
  std::move_only_function<void(boost::system::error_code)> end;
};

// Shared with the timer's handler and the waits' cancellation, which may outlive the wake-up.
struct WakeState {
  std::mutex mu;
  bool kept = false;
  uint64_t next_id = 1;
  std::deque<WakeWait> waiting;  // oldest first
  // The loop whose end lets go of the waits (WakeupRegistry).
  const asio::execution_context* listed_on = nullptr;
};

void wake_first(WakeState& s) {
  std::optional<WakeWait> first;
  {
    std::lock_guard lock(s.mu);
    if (s.waiting.empty()) {
      s.kept = true;
      return;
    }
    first.emplace(std::move(s.waiting.front()));
    s.waiting.pop_front();
  }
  first->end({});
}

// The wake-ups with waits on one loop. A wait often belongs to the coroutine that owns its
// wake-up, so nothing else would ever let go of it: at the loop's end its waits go, as the loop's
// own pending operations do.
class WakeupRegistry : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WakeupRegistry(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  void add(const std::shared_ptr<WakeState>& state) {
    std::lock_guard lock(mu_);
    // Wake-ups that are gone are pruned each time the entries have doubled.
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const std::weak_ptr<WakeState>& w) { return w.expired(); });
      prune_at_ = std::max<size_t>(64, 2 * states_.size());
    }
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WakeState>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(states_);
    }
    for (auto& w : all) {
      auto s = w.lock();
      if (!s) continue;
      std::deque<WakeWait> gone;
      std::lock_guard lock(s->mu);
      gone.swap(s->waiting);
      s->listed_on = nullptr;
      // `gone` ends after the lock: a wait's frame may own the wake-up itself.
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<WakeState>> states_;
  size_t prune_at_ = 64;
};

asio::execution_context::id WakeupRegistry::id;

}  // namespace

struct Wakeup::Impl {
  explicit Impl(const Executor& ex) : state(std::make_shared<WakeState>()), ex(ex) {}
  std::shared_ptr<WakeState> state;
  Executor ex;
  // Made at the first deadline: most wake-ups (every wait on a queue) never get one.
  std::optional<asio::steady_timer> timer;
  std::optional<std::chrono::steady_clock::time_point> armed;
};

Wakeup::Wakeup(Executor ex) : impl_(std::make_unique<Impl>(ex)) {}
Wakeup::~Wakeup() = default;

void Wakeup::notify() { wake_first(*impl_->state); }

void Wakeup::notify_at(std::chrono::steady_clock::time_point at) {
  if (impl_->armed == at) return;
  impl_->armed = at;
  if (!impl_->timer) impl_->timer.emplace(impl_->ex);
  // Moving the expiry ends the earlier wait as aborted, which wakes nobody.
  impl_->timer->expires_at(at);
  impl_->timer->async_wait([weak = std::weak_ptr(impl_->state)](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto state = weak.lock()) wake_first(*state);
  });
}

Async<void> Wakeup::wait() {
  auto waiting = woken();
  if (auto ec = co_await std::move(waiting)) throw boost::system::system_error(ec);
}

Async<boost::system::error_code> Wakeup::woken() {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, boost::system::error_code)>(
      [](auto handler, std::shared_ptr<WakeState> state, const Executor& fallback) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const auto on = asio::get_associated_executor(handler, fallback);
        auto& here = asio::query(on, asio::execution::context);
        WakeWait me;
        // Never resumed inside the notifier's call, which may be on another thread; the
        // cancellation handler goes first, as it is not running then.
        me.end = [on, slot, h = std::move(handler)](boost::system::error_code ec) mutable {
          asio::post(on, [slot, h = std::move(h), ec]() mutable {
            slot.clear();
            std::move(h)(nullptr, ec);
          });
        };
        {
          std::lock_guard lock(state->mu);
          if (!std::exchange(state->kept, false)) {
            me.id = state->next_id++;
            if (slot.is_connected()) {
              slot.assign([weak = std::weak_ptr(state), id = me.id](asio::cancellation_type) {
                auto s = weak.lock();
                if (!s) return;
                std::optional<WakeWait> mine;
                {
                  std::lock_guard lock(s->mu);
                  auto it = std::find_if(s->waiting.begin(), s->waiting.end(),
                                         [id](const WakeWait& w) { return w.id == id; });
                  if (it == s->waiting.end()) return;  // woken already
                  mine.emplace(std::move(*it));
                  s->waiting.erase(it);
                }
                mine->end(asio::experimental::error::channel_cancelled);
              });
            }
            state->waiting.push_back(std::move(me));
            if (state->listed_on != &here) {
              state->listed_on = &here;
              asio::use_service<WakeupRegistry>(here).add(state);
            }
            return;
          }
        }
        me.end({});
      },
      asio::use_awaitable, impl_->state, impl_->ex);
}

void Wakeup::clear_deadline() {
  if (!impl_->armed) return;
  impl_->armed.reset();
  impl_->timer->cancel();
}

bool Wakeup::take_kept() {
  std::lock_guard lock(impl_->state->mu);
  return std::exchange(impl_->state->kept, false);
}

namespace detail {

struct QueueCore::Impl {
  explicit Impl(size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}
  std::mutex mu;
  std::deque<std::unique_ptr<QueueBox>> items;
  const size_t capacity;
  // No item goes in from now on.
  bool finishing = false;
  // Every send and receive fails: the queue was closed, or finished and drained.
  bool closed = false;
  // Waiting receivers, blocking senders and watchers of readiness; woken after every change.
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
  std::optional<QueueCount> count;

  // A coroutine's send that waits for room, woken on its own: an item taken wakes the oldest
  // such send, not every send that waits, so many senders cost each take one wake-up.
  struct BlockedSend {
    std::shared_ptr<Waiters> wake = std::make_shared<Waiters>();
    bool listed = false;  // under the lock: in `blocked`
  };
  std::deque<BlockedSend*> blocked;

  // Under the lock: the oldest waiting send, taken off the list, or none.
  std::shared_ptr<Waiters> next_blocked() {
    if (blocked.empty()) return nullptr;
    BlockedSend* b = blocked.front();
    blocked.pop_front();
    b->listed = false;
    return b->wake;
  }
  // Under the lock that took an item or ended the queue: the waiting sends to wake once it is
  // let go, the oldest one for the room, or every one when the queue has ended.
  void take_senders(std::vector<std::shared_ptr<Waiters>>& woken) {
    do {
      auto w = next_blocked();
      if (!w) break;
      woken.push_back(std::move(w));
    } while (closed);
  }
  static void wake(const std::vector<std::shared_ptr<Waiters>>& woken) {
    for (const auto& w : woken) w->notify_all();
  }

  // Under the lock: what a send does when it may. False when it must wait.
  bool try_put(std::unique_ptr<QueueBox>& box, bool& sent) {
    if (closed) {
      sent = false;
      return true;
    }
    if (items.size() >= capacity) return false;
    items.push_back(std::move(box));
    sent = true;
    return true;
  }
  // Under the lock: what a receive does when it may. False when it must wait.
  bool try_take(std::unique_ptr<QueueBox>& out) {
    if (closed) return true;
    if (items.empty()) {
      if (!finishing) return false;
      closed = true;
      return true;
    }
    out = std::move(items.front());
    items.pop_front();
    // A finished queue ends with its last item: a send that waited for room meanwhile fails.
    if (finishing && items.empty()) closed = true;
    return true;
  }
};

QueueCore::QueueCore(size_t capacity) : impl_(std::make_shared<Impl>(capacity)) {}
QueueCore::QueueCore(const Executor& counted_on, size_t capacity) : QueueCore(capacity) {
#ifndef NDEBUG
  impl_->count.emplace(counted_on);
#else
  (void)counted_on;
#endif
}

QueueCore::~QueueCore() { close(); }

Async<bool> QueueCore::send(std::unique_ptr<QueueBox> box) {
  auto impl = impl_;
  bool sent = false;
  {
    std::lock_guard lock(impl->mu);
    if (impl->finishing) co_return false;
    if (impl->try_put(box, sent)) {
      if (!sent) co_return false;
    }
  }
  if (!sent) {
    Impl::BlockedSend me;
    // However the wait ends (its frame may go without resuming when its loop ends), the send
    // leaves the list; one woken for room it did not take hands the room on to the next.
    struct Leave {
      Impl& impl;
      Impl::BlockedSend& me;
      const bool& sent;
      ~Leave() {
        std::shared_ptr<Waiters> next;
        {
          std::lock_guard lock(impl.mu);
          if (me.listed) {
            std::erase(impl.blocked, &me);
            me.listed = false;
          } else if (!sent && !impl.closed && impl.items.size() < impl.capacity) {
            next = impl.next_blocked();
          }
        }
        if (next) next->notify_all();
      }
    } leave{*impl, me, sent};
    std::function<bool()> ready = [impl, &box, &sent, &me] {
      std::lock_guard lock(impl->mu);
      if (impl->try_put(box, sent)) return true;
      if (!me.listed) {
        me.listed = true;
        impl->blocked.push_back(&me);
      }
      return false;
    };
    auto op = wait_until(me.wake, std::move(ready));
    co_await std::move(op);
  }
  if (sent) impl->waiters->notify_all();
  co_return sent;
}

TrySend QueueCore::try_send(std::unique_ptr<QueueBox>& box) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->finishing) return TrySend::Closed;
    if (impl_->items.size() >= impl_->capacity) return TrySend::Full;
    impl_->items.push_back(std::move(box));
  }
  impl_->waiters->notify_all();
  return TrySend::Sent;
}

Async<std::unique_ptr<QueueBox>> QueueCore::receive() {
  auto impl = impl_;
  std::unique_ptr<QueueBox> out;
  // Room for a waiting sender, or the end for everyone.
  std::vector<std::shared_ptr<Waiters>> senders;
  bool done;
  {
    std::lock_guard lock(impl->mu);
    done = impl->try_take(out);
    if (done) impl->take_senders(senders);
  }
  if (!done) {
    std::function<bool()> ready = [impl, &out, &senders] {
      std::lock_guard lock(impl->mu);
      if (!impl->try_take(out)) return false;
      impl->take_senders(senders);
      return true;
    };
    auto op = wait_until(impl->waiters, std::move(ready));
    co_await std::move(op);
  }
  Impl::wake(senders);
  impl->waiters->notify_all();
  co_return out;
}

std::unique_ptr<QueueBox> QueueCore::try_receive() {
  std::unique_ptr<QueueBox> out;
  std::vector<std::shared_ptr<Waiters>> senders;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->items.empty()) return nullptr;
    impl_->try_take(out);
    impl_->take_senders(senders);
  }
  Impl::wake(senders);
  impl_->waiters->notify_all();
  return out;
}

bool QueueCore::send_blocking(std::unique_ptr<QueueBox> box, const std::stop_token& stop) {
  auto impl = impl_;
  bool sent = false;
  {
    std::lock_guard lock(impl->mu);
    if (impl->finishing) return false;
  }
  std::function<bool()> ready = [&] {
    std::lock_guard lock(impl->mu);
    return impl->try_put(box, sent);
  };
  if (!wait_blocking(impl->waiters, std::move(ready), stop)) return false;
  if (sent) impl->waiters->notify_all();
  return sent;
}

std::unique_ptr<QueueBox> QueueCore::receive_blocking(const std::stop_token& stop) {
  auto impl = impl_;
  std::unique_ptr<QueueBox> out;
  std::vector<std::shared_ptr<Waiters>> senders;
  std::function<bool()> ready = [&] {
    std::lock_guard lock(impl->mu);
    if (!impl->try_take(out)) return false;
    impl->take_senders(senders);
    return true;
  };
  if (!wait_blocking(impl->waiters, std::move(ready), stop)) return nullptr;
  Impl::wake(senders);
  impl->waiters->notify_all();
  return out;
}

void QueueCore::finish() {
  std::vector<std::shared_ptr<Waiters>> senders;
  {
    std::lock_guard lock(impl_->mu);
    impl_->finishing = true;
    if (impl_->items.empty()) impl_->closed = true;
    impl_->take_senders(senders);
  }
  Impl::wake(senders);
  impl_->waiters->notify_all();
}

void QueueCore::close() {
  std::deque<std::unique_ptr<QueueBox>> dropped;  // destroyed outside the lock
  std::vector<std::shared_ptr<Waiters>> senders;
  {
    std::lock_guard lock(impl_->mu);
    impl_->finishing = true;
    impl_->closed = true;
    dropped.swap(impl_->items);
    impl_->take_senders(senders);
  }
  Impl::wake(senders);
  impl_->waiters->notify_all();
}

bool QueueCore::ready() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed || impl_->finishing || !impl_->items.empty();
}

Readiness QueueCore::readiness() const {
  return Readiness{impl_->waiters, [impl = impl_] {
                     std::lock_guard lock(impl->mu);
                     return impl->closed || impl->finishing || !impl->items.empty();
                   }};
}

const std::shared_ptr<Waiters>& QueueCore::waiters() const { return impl_->waiters; }

}  // namespace detail

}  // namespace dovek_async
