#include "async/waiters.h"

#include <algorithm>

#include "async/asio.h"
#include "async/channel.h"
#include "async/readiness.h"
#include "async/runtime_state.h"

namespace dovek_async {

namespace {
// Its address tells threads apart without the weight of <thread> in the header.
thread_local const char this_thread_mark = 0;
}  // namespace

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::reset() {
  if (id_ == 0) return;
  if (auto w = owner_.lock()) w->remove(id_);
  id_ = 0;
  owner_.reset();
}

Subscription Waiters::subscribe(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  list_.emplace_back(id, std::move(wake));
  return Subscription(weak_from_this(), id);
}

void Waiters::notify_all() {
  // One callback at a time leaves the list, so a subscription dropped meanwhile either finds its
  // callback still listed or running, never taken and pending.
  uint64_t last;
  {
    std::lock_guard lock(mu_);
    last = next_id_;
  }
  const void* self = &this_thread_mark;
  for (;;) {
    std::function<void()> f;
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      // Ids grow along the list: the first is the oldest, and later ones came after this call.
      if (list_.empty() || list_.front().first >= last) return;
      id = list_.front().first;
      f = std::move(list_.front().second);
      list_.pop_front();
      running_.emplace_back(id, self);
    }
    // Finished, captures dropped, even when the callback throws.
    struct Finish {
      Waiters* w;
      uint64_t id;
      std::function<void()>& f;
      ~Finish() {
        f = nullptr;
        std::lock_guard lock(w->mu_);
        std::erase_if(w->running_, [&](const auto& r) { return r.first == id; });
        w->done_.notify_all();
      }
    } finish{this, id, f};
    f();
  }
}

void Waiters::remove(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::unique_lock lock(mu_);
  auto it = std::lower_bound(list_.begin(), list_.end(), id,
                             [](const auto& entry, uint64_t wanted) { return entry.first < wanted; });
  if (it != list_.end() && it->first == id) {
    dropped = std::move(it->second);
    list_.erase(it);
  }
  const void* self = &this_thread_mark;
  done_.wait(lock, [&] {
    return std::none_of(running_.begin(), running_.end(),
                        [&](const auto& r) { return r.first == id && r.second != self; });
  });
  lock.unlock();
}

namespace {

// The callback that wakes `wake`, a wait's on `ex`. The wake-up is sent on the waiter's own
// executor: a notifier on another thread (a task's own thread ending) could otherwise meet the
// runtime's shutdown, which takes the channel's waiting receive without the channel's lock. While
// the waiter's frame lives its runtime does, and its end waits for a running callback
// (Subscription::reset). A notifier that runs on the waiter's event loop itself cannot meet its
// shutdown: it wakes at once, and the wait's completion is the one trip through the loop.
std::function<void()> waking(std::shared_ptr<Wakeup> wake, const Executor& ex) {
  const void* loop = &asio::query(ex, asio::execution::context);
  return [wake = std::move(wake), ex, loop] {
    if (detail::running_loop() == loop) {
      wake->notify();
    } else {
      asio::post(ex, [wake] { wake->notify(); });
    }
  };
}

// How a round ended: `ready` held, or a notification came, or cancellation ended the wait with
// the error it carries. The error is thrown (if at all) by whoever awaits the whole wait, not by
// every frame on the way.
struct RoundEnd {
  bool ready = false;
  boost::system::error_code cancelled;
};

// One round: registers, checks, and waits for one notification.
Async<RoundEnd> wait_round(std::shared_ptr<Waiters> waiters, std::function<bool()> ready) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  auto sub = std::make_shared<Subscription>(waiters->subscribe(waking(wake, ex)));
  if (ready()) co_return RoundEnd{.ready = true, .cancelled = {}};
  auto woken = wake->woken();
  const auto ended = co_await std::move(woken);
  co_return RoundEnd{.ready = false, .cancelled = ended};
}

}  // namespace

Subscription wake_on_next(Waiters& waiters, const Executor& ex, std::shared_ptr<Wakeup> wake) {
  return waiters.subscribe(waking(std::move(wake), ex));
}

Async<void> wait_until(std::shared_ptr<Waiters> waiters, std::function<bool()> ready) {
  for (;;) {
    auto round = wait_round(waiters, ready);
    const RoundEnd end = co_await std::move(round);
    if (end.ready) co_return;
    if (end.cancelled) throw boost::system::system_error(end.cancelled);
  }
}

Async<size_t> first_ready(std::vector<Readiness> sources,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A source ready now ends the wait before any wake-up is made: a queue that is seldom empty
  // costs a look per item.
  for (size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].ready()) co_return i;
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return sources.size();
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  if (deadline) wake->notify_at(*deadline);
  std::vector<Subscription> subs(sources.size());
  for (;;) {
    // Each round subscribes anew: a callback runs once, and a wake-up of an earlier round only
    // makes one more round.
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].waiters) subs[i] = wake_on_next(*sources[i].waiters, ex, wake);
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].ready()) co_return i;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return sources.size();
    auto woken = wake->wait();
    co_await std::move(woken);
  }
}

Async<void> until_ready(Readiness source) {
  auto op = first_ready({std::move(source)});
  (void)co_await std::move(op);
}

bool wait_blocking(const std::shared_ptr<Waiters>& waiters, const std::function<bool()>& ready,
                   const std::stop_token& stop) {
  struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    }
  };
  auto flag = std::make_shared<Flag>();
  std::stop_callback on_stop(stop, [flag] { flag->wake(); });
  for (;;) {
    {
      std::lock_guard lock(flag->mu);
      flag->woken = false;
    }
    auto sub = waiters->subscribe([flag] { flag->wake(); });
    if (ready()) return true;
    if (stop.stop_requested()) return false;
    std::unique_lock lock(flag->mu);
    flag->cv.wait(lock, [&] { return flag->woken; });
  }
}

}  // namespace dovek_async
