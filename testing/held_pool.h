#pragma once

// Keeps a runtime's blocking pool of one thread busy until released (at the latest when it goes),
// so that a test can tell what a task does on its loop from what it hands to the pool: while the
// pool is held, nothing handed to it has run.

#include <future>
#include <memory>
#include <optional>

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

}  // namespace dovek_testing
