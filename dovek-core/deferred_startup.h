#pragma once

// Start-up work that runs once per process in the background: the first launch starts it on the
// blocking pool, and every launch, then or later, gets the one shared result. It is never
// retried, cancelled or started twice.

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace dovek_async {
class Runtime;
}  // namespace dovek_async

namespace dovek_core::deferred_startup {

// Runs `job` on a thread of the runtime's blocking pool.
void post_blocking(dovek_async::Runtime& runtime, std::function<void()> job);

template <class T>
class DeferredWorker {
 public:
  // `prepare` runs only on the first call; it owns whatever state it captured.
  std::shared_future<T> spawn_worker(dovek_async::Runtime& runtime, std::function<T()> prepare) {
    std::call_once(once_, [&] {
      auto promise = std::make_shared<std::promise<T>>();
      result_ = promise->get_future().share();
      post_blocking(runtime, [promise, prepare = std::move(prepare)] {
        try {
          promise->set_value(prepare());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    });
    return result_;
  }

 private:
  std::once_flag once_;
  std::shared_future<T> result_;
};

}  // namespace dovek_core::deferred_startup
