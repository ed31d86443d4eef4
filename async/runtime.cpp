#include "async/runtime.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "async/asio.h"
#include "async/loop.h"
#include "async/loop_state.h"
#include "async/runtime_state.h"
#include "async/thread.h"

namespace dovek_async {

namespace {

// The first version of the kernel's sched_attr.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;
  uint64_t deadline;
  uint64_t period;
};

}  // namespace

void ask_for_short_slices() {
#if defined(__linux__) && defined(SYS_sched_setattr) && defined(SYS_sched_getattr)
  constexpr uint32_t kOrdinary = 0;        // SCHED_OTHER
  constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
  constexpr uint64_t kSliceNs = 100'000;   // the shortest the kernel takes
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0 || attr.policy != kOrdinary) return;
  attr.size = sizeof attr;
  attr.flags = kResetOnFork;
  attr.runtime = kSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

namespace detail {

namespace {

// Ties an execution context of a runtime (its event loop, its blocking pool) to its state.
struct StateService : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit StateService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void shutdown() override {}
  std::shared_ptr<RuntimeState> state;
};

asio::execution_context::id StateService::id;

// Marks the event loop of a loop, and finds its state from any executor of it.
struct LoopService : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit LoopService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void shutdown() override {}
  LoopState* loop = nullptr;
};

asio::execution_context::id LoopService::id;

void attach_state(asio::execution_context& ctx, std::shared_ptr<RuntimeState> state) {
  asio::use_service<StateService>(ctx).state = std::move(state);
}

thread_local const void* this_loop = nullptr;
thread_local LoopState* this_loop_state = nullptr;

// The runtimes alive in the process, oldest first.
std::mutex live_mu;
std::vector<std::weak_ptr<RuntimeState>> live_runtimes;

}  // namespace

const void* running_loop() { return this_loop; }

LoopState* running_loop_state() { return this_loop_state; }

LoopState* loop_state_of(const Executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<LoopService>(ctx)) return nullptr;
  return asio::use_service<LoopService>(ctx).loop;
}

Executor task_executor(const Executor& ex) {
  if (loop_state_of(ex)) return ex;
  return asio::make_strand(ex);
}

std::shared_ptr<RuntimeState> state_of(const Executor& ex) {
  if (!ex) return nullptr;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<StateService>(ctx)) return nullptr;
  return asio::use_service<StateService>(ctx).state;
}

std::shared_ptr<RuntimeState> first_live_runtime() {
  std::lock_guard lock(live_mu);
  for (auto& w : live_runtimes)
    if (auto s = w.lock()) return s;
  return nullptr;
}

uint64_t RuntimeState::add_root(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (cancelled_) return 0;
  uint64_t id = next_++;
  roots_.emplace(id, std::move(cancel));
  return id;
}

void RuntimeState::remove_root(uint64_t id) {
  if (id == 0) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = roots_.find(id);
  if (it == roots_.end()) return;
  dropped = std::move(it->second);
  roots_.erase(it);
}

void RuntimeState::cancel_roots() {
  std::map<uint64_t, std::function<void()>> roots;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    roots.swap(roots_);
  }
  for (auto& [id, cancel] : roots) cancel();
}

void RuntimeState::task_started() {
  std::lock_guard lock(tasks_mu_);
  ++live_tasks_;
}

void RuntimeState::task_ended() {
  std::lock_guard lock(tasks_mu_);
  if (--live_tasks_ == 0) tasks_done_.notify_all();
}

void RuntimeState::await_tasks(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(tasks_mu_);
  tasks_done_.wait_until(lock, deadline, [&] { return live_tasks_ == 0; });
}

QueueCount::QueueCount(const Executor& ex) : state_(state_of(ex)) {
  if (state_) ++state_->live_queues;
}

QueueCount::~QueueCount() {
  if (state_) --state_->live_queues;
}

}  // namespace detail

namespace {

// How long the end of a runtime lets its cancelled tasks finish before it drops what is left.
constexpr auto kDrainDeadline = std::chrono::seconds(2);

}  // namespace

struct Runtime::Impl {
  std::shared_ptr<detail::RuntimeState> state = std::make_shared<detail::RuntimeState>();
  std::vector<std::unique_ptr<detail::LoopState>> loops;
  // Its threads are ours (pool_threads), so that a thread the system refuses leaves none running.
  asio::thread_pool blocking{0};
  std::vector<std::thread> pool_threads;
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;
  // Set by stop(): what was pending is dropped, so the end has nothing to wait for.
  std::atomic<bool> stopped{false};

  Impl(unsigned n, unsigned b) {
    detail::attach_state(blocking, state);
    state->pool = std::make_shared<const Executor>(blocking.get_executor());
    running = n;
    for (unsigned i = 0; i < n; ++i) {
      auto& loop = *loops.emplace_back(std::make_unique<detail::LoopState>());
      detail::attach_state(loop.io, state);
      asio::use_service<detail::LoopService>(loop.io).loop = &loop;
      state->loops.push_back(&loop);
    }
    try {
      start_threads(b);
    } catch (const std::system_error& e) {
      // What did start ends before the error goes up: nothing may run on what is freed.
      blocking.stop();
      for (auto& t : pool_threads) t.join();
      for (auto& l : loops) {
        l->work.reset();
        l->io.stop();
        if (l->thread.joinable()) l->thread.join();
      }
      throw RuntimeStartError(e.code(), "the system refused a thread of the runtime");
    }
  }

  void start_threads(unsigned b) {
    for (unsigned i = 0; i < b; ++i) pool_threads.emplace_back([this] { blocking.attach(); });
    for (auto& l : loops)
      l->thread = std::thread([this, loop = l.get()] {
        detail::this_loop = static_cast<asio::execution_context*>(&loop->io);
        detail::this_loop_state = loop;
        if (clockid_t clock{}; ::pthread_getcpuclockid(::pthread_self(), &clock) == 0) {
          loop->cpu_clock.store(clock, std::memory_order_relaxed);
          loop->has_cpu_clock.store(true, std::memory_order_release);
        }
        ask_for_short_slices();
        loop->io.run();
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
      });
  }

  detail::LoopState& next_loop() { return *state->take_loop(); }
};

Runtime::Runtime(unsigned loops, unsigned blocking_threads) {
  if (loops == 0) loops = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  if (blocking_threads == 0) blocking_threads = 4;
  impl_ = std::make_unique<Impl>(loops, blocking_threads);
  std::lock_guard lock(detail::live_mu);
  std::erase_if(detail::live_runtimes, [](const auto& w) { return w.expired(); });
  detail::live_runtimes.push_back(impl_->state);
}

Runtime::~Runtime() {
  auto state = impl_->state;
  {
    std::lock_guard lock(detail::live_mu);
    std::erase_if(detail::live_runtimes, [&](const auto& w) { return w.expired() || w.lock() == state; });
  }
  // Stop is asked of everything first, then the threads are joined while the event loop still
  // runs what they may wait for; the loop then runs until its cancelled tasks are over, and only
  // a loop still busy at the deadline is stopped.
  state->threads.stop_all();
  state->cancel_roots();
  state->threads.join_all();
  // Every loop runs until the cancelled tasks of all of them are over, since a task on one may
  // wait for one on another; only then does a loop end once it has nothing left to run.
  const auto deadline = std::chrono::steady_clock::now() + kDrainDeadline;
  if (!impl_->stopped.load()) state->await_tasks(deadline);
  for (auto& l : impl_->loops) l->work.reset();
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_until(lock, deadline, [&] { return impl_->running == 0; }))
      for (auto& l : impl_->loops) l->io.stop();
  }
  for (auto& l : impl_->loops) l->thread.join();
  impl_->blocking.stop();
  for (auto& t : impl_->pool_threads) t.join();
  impl_->blocking.join();
  // What the loop's dropped handlers started meanwhile.
  state->threads.join_all();
  impl_.reset();
#ifndef NDEBUG
  if (state->live_threads.load() != 0 || state->live_queues.load() != 0) {
    std::fprintf(stderr, "async runtime ended with %ld threads and %ld queues still alive\n",
                 state->live_threads.load(), state->live_queues.load());
    std::abort();
  }
#endif
}

Executor Runtime::executor() { return impl_->next_loop().io.get_executor(); }
Loop Runtime::loop() { return Loop(&impl_->next_loop()); }
Loop Runtime::loop(size_t i) { return Loop(impl_->loops[i % impl_->loops.size()].get()); }
size_t Runtime::loop_count() const { return impl_->loops.size(); }
Executor Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

std::optional<Executor> blocking_pool_of(const Executor& ex) {
  auto state = detail::state_of(ex);
  if (!state || !state->pool) return std::nullopt;
  return *state->pool;
}

OwnedThread Runtime::spawn_thread(std::string name, std::function<void(std::stop_token)> fn) {
  return impl_->state->threads.spawn(std::move(name), std::move(fn), &impl_->state->live_threads);
}

void Runtime::block_on(std::function<void()> f) {
  std::promise<void> done;
  asio::post(impl_->loops.front()->io, [&] {
    try {
      f();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

void Runtime::stop() {
  impl_->stopped.store(true);
  for (auto& l : impl_->loops) l->io.stop();
  impl_->blocking.stop();
}

void post(Executor ex, std::function<void()> f) { asio::post(std::move(ex), std::move(f)); }

}  // namespace dovek_async
