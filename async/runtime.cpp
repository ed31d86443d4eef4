#include "async/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>
#include <vector>

#include "async/asio.h"

namespace dovek_async {

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::thread_pool blocking;
  std::vector<std::thread> threads;

  Impl(unsigned n, unsigned b) : blocking(b) {
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
};

Runtime::Runtime(unsigned threads, unsigned blocking_threads) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  if (blocking_threads == 0) blocking_threads = 4;
  impl_ = std::make_unique<Impl>(threads, blocking_threads);
}

Runtime::~Runtime() {
  impl_->work.reset();
  stop();
  for (auto& t : impl_->threads) t.join();
  impl_->blocking.join();
}

Executor Runtime::executor() { return asio::make_strand(impl_->io.get_executor()); }
Executor Runtime::blocking_executor() { return impl_->blocking.get_executor(); }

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
