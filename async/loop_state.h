#pragma once

// A loop's event loop and its one thread, for async/'s own sources.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>

#include "async/asio.h"

namespace dovek_async::detail {

struct LoopState {
  // One thread runs it: the hint lets Asio skip what only many threads need.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  // The seats taken on it (Runtime::seat); shared with the seats, which may outlive the loop.
  std::shared_ptr<std::atomic<size_t>> seats = std::make_shared<std::atomic<size_t>>(0);
  // Its thread's CPU clock, set by the thread at its start; how busy it was when last looked at
  // (take_seat), and its CPU time then (-1 before the first look).
  std::atomic<bool> has_cpu_clock{false};
  std::atomic<clockid_t> cpu_clock{0};
  std::atomic<int64_t> looked_at_ns{0};
  std::atomic<int64_t> cpu_at_look_ns{-1};
  std::atomic<bool> busy{false};
};

}  // namespace dovek_async::detail
