#pragma once

// A loop's event loop and its one thread, for async/'s own sources.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "async/asio.h"

namespace dovek_async::detail {

struct LoopState {
  // One thread runs it: the hint lets Asio skip what only many threads need.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

}  // namespace dovek_async::detail
