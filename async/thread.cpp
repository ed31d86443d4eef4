/*
 * Starts named threads and records each in a registry, a runtime's or the process's, which can ask
 * them to stop and then join them. The registry, the running thread and its handles share one
 * state, whose `mu` guards `done`. `done` is set before the waiters are notified, so a wait that
 * subscribes first and checks afterwards misses no ending. StopEvent turns a stop token into a
 * descriptor, so one poll covers both the I/O and the stop request.
 */
#include "async/thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "async/awaitable.h"
#include "async/runtime_state.h"
#include "async/waiters.h"

namespace dovek_async {

namespace detail {

void ThreadState::join() {
  // Held through the join: a second caller blocks here until the thread has ended, then finds it
  // no longer joinable.
  std::lock_guard lock(join_mu);
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) return;
  thread.join();
}

OwnedThread ThreadRegistry::spawn(std::string name, std::function<void(std::stop_token)> fn, std::atomic<long>* live) {
  auto s = std::make_shared<ThreadState>();
  s->name = std::move(name);
  s->waiters = std::make_shared<Waiters>();
  std::vector<std::shared_ptr<ThreadState>> ended;
  {
    std::lock_guard lock(mu_);
    // A thread spawned after stop_all still runs and is listed, but its token is already stopped
    // when `fn` first looks.
    if (stopping_) s->stop.request_stop();
    // Threads that have ended are joined here, so the list holds only the live ones and a few.
    std::erase_if(threads_, [&](const std::shared_ptr<ThreadState>& t) {
      std::lock_guard l(t->mu);
      if (!t->done) return false;
      ended.push_back(t);
      return true;
    });
    // Counted before the start, so the thread's own decrement cannot come first; a failed start
    // takes it back.
    if (live) ++*live;
    // Started under the lock: join_all, once it has the list, finds the thread in it.
    try {
      s->thread = std::thread([s, fn = std::move(fn), live]() mutable {
        // Fifteen characters and the terminating null: a name of 20 characters keeps its first 15.
        char cut[16] = {};
        std::strncpy(cut, s->name.c_str(), sizeof cut - 1);
        pthread_setname_np(pthread_self(), cut);
        fn(s->stop.get_token());
        // The captures go before `done` is set, so whoever sees the thread finished knows they are
        // destroyed.
        fn = nullptr;
        {
          std::lock_guard lock(s->mu);
          s->done = true;
        }
        s->waiters->notify_all();
        if (live) --*live;
      });
    } catch (...) {
      if (live) --*live;
      throw;
    }
    threads_.push_back(s);
  }
  // Joined without `mu_`: a thread marked done may still be running its waiters' callbacks, and
  // one that spawns needs that lock.
  for (auto& t : ended) t->join();
  return OwnedThread(std::move(s));
}

void ThreadRegistry::stop_all() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& t : threads_) t->stop.request_stop();
}

void ThreadRegistry::join_all() {
  // Threads being joined may spawn others, so rounds go on until one finds the list empty. The
  // lock is free during the joins, or such a spawn would deadlock.
  for (;;) {
    std::vector<std::shared_ptr<ThreadState>> list;
    {
      std::lock_guard lock(mu_);
      list.swap(threads_);
    }
    if (list.empty()) return;
    for (auto& t : list) t->join();
  }
}

namespace {

// The owner of threads started where no runtime lives: the process, at its exit.
struct ProcessThreads {
  ThreadRegistry registry;
  ~ProcessThreads() {
    registry.stop_all();
    registry.join_all();
  }
};

ProcessThreads& process_threads() {
  static ProcessThreads threads;
  return threads;
}

}  // namespace

std::shared_ptr<RuntimeState> first_live_runtime();

}  // namespace detail

void OwnedThread::request_stop() const {
  if (state_) state_->stop.request_stop();
}

bool OwnedThread::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void OwnedThread::join() const {
  if (state_) state_->join();
}

Async<void> OwnedThread::ended() const {
  auto s = state_;
  if (!s) co_return;
  std::function<bool()> ready = [s] {
    std::lock_guard lock(s->mu);
    return s->done;
  };
  auto op = wait_until(s->waiters, std::move(ready));
  co_await std::move(op);
}

OwnedThread spawn_thread(const Executor& ex, std::string name, std::function<void(std::stop_token)> fn) {
  if (auto state = detail::state_of(ex))
    return state->threads.spawn(std::move(name), std::move(fn), &state->live_threads);
  return spawn_thread(std::move(name), std::move(fn));
}

OwnedThread spawn_thread(std::string name, std::function<void(std::stop_token)> fn) {
  if (auto state = detail::first_live_runtime())
    return state->threads.spawn(std::move(name), std::move(fn), &state->live_threads);
  return detail::process_threads().registry.spawn(std::move(name), std::move(fn), nullptr);
}

struct StopEvent::Impl {
  explicit Impl(std::stop_token s) : stop(std::move(s)) {
    event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    // The event must be open by now: a stop already requested runs the callback right here.
    // Nothing reads the event back, so it stays readable and later polls see it too.
    wake.emplace(stop, [this] { (void)::eventfd_write(event, 1); });
  }
  ~Impl() {
    // Waits for a callback running on another thread, which could otherwise write to a closed
    // descriptor.
    wake.reset();
    ::close(event);
  }
  std::stop_token stop;
  int event = -1;
  std::optional<std::stop_callback<std::function<void()>>> wake;
};

StopEvent::StopEvent(std::stop_token stop) : impl_(std::make_unique<Impl>(std::move(stop))) {}
StopEvent::~StopEvent() = default;

bool StopEvent::stop_requested() const { return impl_->stop.stop_requested(); }

StopEvent::Wait StopEvent::wait(int fd, bool writable, std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (impl_->stop.stop_requested()) return Wait::Stopped;
    int timeout = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would report a timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Wait::TimedOut;
      // Capped to fit poll's int, at about 12 days; when poll returns 0, the loop works out the
      // remaining time again.
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd fds[2] = {{.fd = fd, .events = static_cast<short>(writable ? POLLOUT : POLLIN), .revents = 0},
                     {.fd = impl_->event, .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor poll cannot wait on: the read or write that follows reports it.
      return Wait::Ready;
    }
    // Looked at first, so a stop wins when both descriptors are ready.
    if (fds[1].revents != 0) return Wait::Stopped;
    if (fds[0].revents != 0) return Wait::Ready;
  }
}

}  // namespace dovek_async
