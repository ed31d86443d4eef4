#include "async/lock.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "async/awaitable.h"
#include "async/waiters.h"

namespace dovek_async {

namespace {

// A coroutine waiting for the lock, woken on its own: a release wakes the oldest waiter that may
// take it, not every waiter, so many waiters cost each release one wake-up.
struct Waiting {
  std::shared_ptr<Waiters> wake = std::make_shared<Waiters>();
  bool listed = false;  // under the lock's mutex: on its list
};

// Under the lock's mutex: the oldest waiter of `line`, taken off it, or none.
std::shared_ptr<Waiters> next_of(std::deque<Waiting*>& line) {
  if (line.empty()) return nullptr;
  Waiting* w = line.front();
  line.pop_front();
  w->listed = false;
  return w->wake;
}

void wake(const std::shared_ptr<Waiters>& w) {
  if (w) w->notify_all();
}

// Under the lock's mutex: puts `me` at the back of `line` unless it stands there already.
void join(std::deque<Waiting*>& line, Waiting& me) {
  if (me.listed) return;
  me.listed = true;
  line.push_back(&me);
}

// Under the lock's mutex: takes `me` off `line`; false when it was not on it any more.
bool leave_line(std::deque<Waiting*>& line, Waiting& me) {
  if (!me.listed) return false;
  std::erase(line, &me);
  me.listed = false;
  return true;
}

// Ends a wait however it ends (its frame may go without resuming): `step` runs under `mu` and
// returns the waiter to wake after, outside it.
template <class Step>
struct OnLeave {
  std::mutex& mu;
  Step step;
  ~OnLeave() {
    std::shared_ptr<Waiters> next;
    {
      std::lock_guard lock(mu);
      next = step();
    }
    wake(next);
  }
};

}  // namespace

struct Mutex::State {
  std::mutex mu;
  bool locked = false;
  std::deque<Waiting*> waiting;
};

struct RwLock::State {
  std::mutex mu;
  size_t readers = 0;
  bool writer = false;
  size_t writers_waiting = 0;
  // Writers wait in line, each woken on its own; readers held back all go together.
  std::deque<Waiting*> writers;
  std::shared_ptr<Waiters> readers_waiting = std::make_shared<Waiters>();

  // Under the mutex, once the lock may have become free: the writer to wake, or whether the
  // held-back readers may go.
  std::shared_ptr<Waiters> next_writer() {
    if (writer || readers > 0) return nullptr;
    return next_of(writers);
  }
  bool readers_may_go() const { return !writer && writers_waiting == 0; }
};

Mutex::Mutex() : state_(std::make_shared<State>()) {}

void Mutex::Unlock::give_back(const std::shared_ptr<State>& s) {
  std::shared_ptr<Waiters> next;
  {
    std::lock_guard lock(s->mu);
    s->locked = false;
    next = next_of(s->waiting);
  }
  wake(next);
}

std::optional<Mutex::Guard> Mutex::try_lock() const {
  std::lock_guard lock(state_->mu);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

// The lock is taken inside the readiness check, and nothing is awaited between that and the
// guard's making, so a cancelled waiter never holds it. However the wait ends (its frame may go
// without resuming), the waiter leaves the line; one woken for a free lock it did not take wakes
// the next.
Async<Mutex::Guard> Mutex::lock() const {
  auto s = state_;
  Waiting me;
  bool took = false;
  OnLeave gone{s->mu, [&st = *s, &me, &took]() -> std::shared_ptr<Waiters> {
                 if (leave_line(st.waiting, me) || took || st.locked) return nullptr;
                 return next_of(st.waiting);
               }};
  std::function<bool()> take = [s, &me, &took] {
    std::lock_guard lock(s->mu);
    if (s->locked) {
      join(s->waiting, me);
      return false;
    }
    s->locked = true;
    took = true;
    return true;
  };
  auto op = wait_until(me.wake, std::move(take));
  co_await std::move(op);
  co_return Guard(std::move(s));
}

RwLock::RwLock() : state_(std::make_shared<State>()) {}

void RwLock::EndRead::give_back(const std::shared_ptr<State>& s) {
  std::shared_ptr<Waiters> next;
  {
    std::lock_guard lock(s->mu);
    --s->readers;
    next = s->next_writer();
  }
  wake(next);
}

void RwLock::EndWrite::give_back(const std::shared_ptr<State>& s) {
  std::shared_ptr<Waiters> next;
  bool readers = false;
  {
    std::lock_guard lock(s->mu);
    s->writer = false;
    next = s->next_writer();
    readers = s->readers_may_go();
  }
  wake(next);
  if (readers) s->readers_waiting->notify_all();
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
    if (!s->readers_may_go()) return false;
    ++s->readers;
    return true;
  };
  auto op = wait_until(s->readers_waiting, std::move(take));
  co_await std::move(op);
  co_return ReadGuard(std::move(s));
}

std::optional<RwLock::ReadGuard> RwLock::try_read() const {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    if (!s->readers_may_go()) return std::nullopt;
    ++s->readers;
  }
  return ReadGuard(std::move(s));
}

// A writer counts itself at once, so that new readers wait behind it, and waits in line. However
// its wait ends it gives up its place: readers held back only by it may go, and one woken for a
// free lock it did not take wakes the next writer.
Async<RwLock::WriteGuard> RwLock::write() const {
  auto s = state_;
  {
    std::lock_guard lock(s->mu);
    ++s->writers_waiting;
  }
  Waiting me;
  bool took = false;
  struct Leave {
    State& s;
    Waiting& me;
    const bool& took;
    ~Leave() {
      if (took) return;
      std::shared_ptr<Waiters> next;
      bool readers = false;
      {
        std::lock_guard lock(s.mu);
        --s.writers_waiting;
        if (!leave_line(s.writers, me)) next = s.next_writer();
        readers = s.readers_may_go();
      }
      wake(next);
      if (readers) s.readers_waiting->notify_all();
    }
  } leave{*s, me, took};
  std::function<bool()> take = [s, &me, &took] {
    std::lock_guard lock(s->mu);
    if (s->writer || s->readers > 0) {
      join(s->writers, me);
      return false;
    }
    s->writer = true;
    --s->writers_waiting;
    took = true;
    return true;
  };
  auto op = wait_until(me.wake, std::move(take));
  co_await std::move(op);
  co_return WriteGuard(std::move(s));
}

struct Semaphore::State {
  mutable std::mutex mu;
  size_t free = 0;
  std::deque<Waiting*> waiting;

  // Under the mutex: a permit given back goes to the oldest waiter, whose wake-up is returned,
  // or is free.
  std::shared_ptr<Waiters> hand_on() {
    auto next = next_of(waiting);
    if (!next) ++free;
    return next;
  }
};

void Semaphore::GiveBack::give_back(const std::shared_ptr<State>& s) {
  std::shared_ptr<Waiters> next;
  {
    std::lock_guard lock(s->mu);
    next = s->hand_on();
  }
  wake(next);
}

Semaphore::Semaphore(Private, size_t permits) : state_(std::make_shared<State>()) { state_->free = permits; }

std::shared_ptr<Semaphore> Semaphore::create(size_t permits) { return std::make_shared<Semaphore>(Private{}, permits); }

// A waiter is handed its permit when it is taken off the line, so one that comes later never
// takes it first. However the wait ends (its frame may go without resuming), the waiter leaves the
// line; a permit handed to it that it did not take goes on to the next.
Async<std::optional<Semaphore::Permit>> Semaphore::acquire() {
  auto s = state_;
  Waiting me;
  {
    std::lock_guard lock(s->mu);
    if (s->free > 0 && s->waiting.empty()) {
      --s->free;
      co_return Permit(std::move(s));
    }
    join(s->waiting, me);
  }
  bool took = false;
  OnLeave gone{s->mu, [&st = *s, &me, &took]() -> std::shared_ptr<Waiters> {
                 if (leave_line(st.waiting, me) || took) return nullptr;
                 return st.hand_on();
               }};
  std::function<bool()> handed = [s, &me] {
    std::lock_guard lock(s->mu);
    return !me.listed;
  };
  auto op = wait_until(me.wake, std::move(handed));
  co_await std::move(op);
  took = true;
  co_return Permit(std::move(s));
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (state_->free == 0 || !state_->waiting.empty()) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->free;
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

}  // namespace dovek_async
