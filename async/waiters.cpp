#include "async/waiters.h"

#include "async/channel.h"

namespace dovek_async {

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
  std::vector<std::pair<uint64_t, std::function<void()>>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(list_);
  }
  for (auto& [id, f] : taken) f();
}

void Waiters::remove(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->first == id) {
      dropped = std::move(it->second);
      list_.erase(it);
      break;
    }
  }
}

namespace {

// One round: registers, checks, and waits for one notification. True when `ready` held.
Async<bool> wait_round(std::shared_ptr<Waiters> waiters, std::function<bool()> ready) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeChannel>(ex, 1);
  auto sub =
      std::make_shared<Subscription>(waiters->subscribe([wake] { wake->try_send(boost::system::error_code{}); }));
  if (ready()) co_return true;
  co_await wake->async_receive(asio::use_awaitable);
  co_return false;
}

}  // namespace

Async<void> wait_until(std::shared_ptr<Waiters> waiters, std::function<bool()> ready) {
  bool done = false;
  while (!done) {
    auto round = wait_round(waiters, ready);
    done = co_await std::move(round);
  }
}

}  // namespace dovek_async
