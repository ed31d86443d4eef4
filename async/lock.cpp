#include "async/lock.h"

#include <cstddef>
#include <functional>
#include <mutex>

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_async {

struct Mutex::State {
  std::mutex mu;
  bool locked = false;
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
};

struct RwLock::State {
  std::mutex mu;
  size_t readers = 0;
  bool writer = false;
  size_t writers_waiting = 0;
  std::shared_ptr<Waiters> waiters = std::make_shared<Waiters>();
};

Mutex::Mutex() : state_(std::make_shared<State>()) {}

Mutex::Guard& Mutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void Mutex::Guard::release() {
  auto s = std::move(state_);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    s->locked = false;
  }
  s->waiters->notify_all();
}

std::optional<Mutex::Guard> Mutex::try_lock() const {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

// The lock is taken inside the readiness check, and nothing is awaited between that and the
// guard's making, so a cancelled waiter never holds it.
Async<Mutex::Guard> Mutex::lock() const {
  auto s = state_;
  std::function<bool()> take = [s] {
    std::lock_guard lock(s->mu);
    if (s->locked) return false;
    s->locked = true;
    return true;
  };
  auto op = wait_until(s->waiters, std::move(take));
  co_await std::move(op);
  co_return Guard(std::move(s));
}

RwLock::RwLock() : state_(std::make_shared<State>()) {}

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void RwLock::ReadGuard::release() {
  auto s = std::move(state_);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    --s->readers;
  }
  s->waiters->notify_all();
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void RwLock::WriteGuard::release() {
  auto s = std::move(state_);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    s->writer = false;
  }
  s->waiters->notify_all();
}

std::optional<RwLock::WriteGuard> RwLock::try_write() const {
  std::lock_guard lock(state_->mu);
  if (state_->writer || state_->readers > 0 || state_->writers_waiting > 0) return std::nullopt;
  state_->writer = true;
  return WriteGuard(state_);
}

Async<RwLock::ReadGuard> RwLock::read() const {
  auto s = state_;
  std::function<bool()> take = [s] {
    std::lock_guard lock(s->mu);
    if (s->writer || s->writers_waiting > 0) return false;
    ++s->readers;
    return true;
  };
  auto op = wait_until(s->waiters, std::move(take));
  co_await std::move(op);
  co_return ReadGuard(std::move(s));
}

std::optional<RwLock::ReadGuard> RwLock::try_read() const {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    if (s->writer || s->writers_waiting > 0) return std::nullopt;
    ++s->readers;
  }
  return ReadGuard(std::move(s));
}

namespace {

// A writer's place in line, given up however its wait ends.
struct WaitingWriter {
  std::mutex& mu;
  size_t& count;
  std::shared_ptr<Waiters> waiters;
  bool done = false;
  ~WaitingWriter() {
    if (done) return;
    {
      std::lock_guard lock(mu);
      --count;
    }
    waiters->notify_all();  // readers held back by it may go
  }
};

}  // namespace

Async<RwLock::WriteGuard> RwLock::write() const {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    ++s->writers_waiting;
  }
  WaitingWriter place{s->mu, s->writers_waiting, s->waiters};
  std::function<bool()> take = [s, &place] {
    std::lock_guard lock(s->mu);
    if (s->writer || s->readers > 0) return false;
    s->writer = true;
    --s->writers_waiting;
    place.done = true;
    return true;
  };
  auto op = wait_until(s->waiters, std::move(take));
  co_await std::move(op);
  co_return WriteGuard(std::move(s));
}

}  // namespace dovek_async
