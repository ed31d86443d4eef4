#pragma once

// Keeps a runtime's blocking pool of one thread busy until released (at the latest when it goes),
// so that a test can tell what a task does on its loop from what it hands to the pool: while the
// pool is held, nothing handed to it has run.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_testing {

class HeldPool {
 public:
  explicit HeldPool(dovek_async::Runtime& rt) {
    auto entered = std::make_shared<std::promise<void>>();
    auto in = entered->get_future();
    task_.emplace(dovek_async::spawn(
        rt.executor(), dovek_async::run_blocking(rt.blocking_executor(), [entered, released = released_.get_future()] {
          entered->set_value();
          released.wait();
        })));
    in.wait();
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  ~HeldPool() { release(); }

  void release() {
    if (!task_) return;
    released_.set_value();
    task_->wait();
    task_.reset();
  }

 private:
  std::promise<void> released_;
  std::optional<dovek_async::TaskHandle<void>> task_;
};

// Whether `done` is set once `loop` has turned `rounds` more times: by then a task on the loop
// has done all it does there before it waits.
inline bool done_after_turns(const dovek_async::Loop& loop, const std::atomic<bool>& done, int rounds = 1000) {
  std::promise<bool> looked;
  std::function<void(int)> look = [&](int left) {
    dovek_async::post(loop, [&, left] {
      if (left > 0) return look(left - 1);
      looked.set_value(done.load());
    });
  };
  look(rounds);
  return looked.get_future().get();
}

// Returns once `loop` has turned `rounds` more times. One turn is not enough: a task that ends
// without waiting has its end noted only on a later turn.
inline void turn_loop(const dovek_async::Loop& loop, int rounds = 1000) {
  const std::atomic<bool> unused{false};
  (void)done_after_turns(loop, unused, rounds);
}

}  // namespace dovek_testing
