#include "async/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "async/asio.h"
#include "async/runtime_state.h"

namespace dovek_async {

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

void attach_state(asio::execution_context& ctx, std::shared_ptr<RuntimeState> state) {
  asio::use_service<StateService>(ctx).state = std::move(state);
}

thread_local const void* this_loop = nullptr;

// The runtimes alive in the process, oldest first.
std::mutex live_mu;
std::vector<std::weak_ptr<RuntimeState>> live_runtimes;

}  // namespace

const void* running_loop() { return this_loop; }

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
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  unsigned running = 0;

  Impl(unsigned n, unsigned b) : blocking(b) {
    detail::attach_state(io, state);
    detail::attach_state(blocking, state);
    running = n;
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([this] {
        detail::this_loop = static_cast<asio::execution_context*>(&io);
        io.run();
        std::lock_guard lock(mu);
        --running;
        cv.notify_all();
      });
  }
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  if (blocking_threads == 0) blocking_threads = 4;
  impl_ = std::make_unique<Impl>(threads, blocking_threads);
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
  impl_->work.reset();
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, kDrainDeadline, [&] { return impl_->running == 0; })) impl_->io.stop();
  }
  for (auto& t : impl_->threads) t.join();
  impl_->blocking.stop();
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

Executor Runtime::executor() { return asio::make_strand(impl_->io.get_executor()); }
Executor Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

OwnedThread Runtime::spawn_thread(std::string name, std::function<void(std::stop_token)> fn) {
  return impl_->state->threads.spawn(std::move(name), std::move(fn), &impl_->state->live_threads);
}

void Runtime::block_on(std::function<void()> f) {
  std::promise<void> done;
  asio::post(impl_->io, [&] {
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
  impl_->io.stop();
  impl_->blocking.stop();
}

void post(Executor ex, std::function<void()> f) { asio::post(std::move(ex), std::move(f)); }

}  // namespace dovek_async
