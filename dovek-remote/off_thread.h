#pragma once

// Blocking network work on a thread of its own, for .cpp files: the relay's calls and the control
// service's block on the network, which must hold neither the event loop nor the blocking pool.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/thread.h"

namespace dovek_remote {

// Runs `work` on a thread named `name` and hands back its result; an abort of the awaiting task
// asks the thread to stop. `lost` stands for a result the thread never gave.
template <class T>
dovek_async::Async<T> off_thread(std::string name, std::function<T(std::stop_token)> work, T lost) {
  auto result = std::make_shared<dovek_async::Queue<T>>(1);
  auto thread = dovek_async::spawn_thread(std::move(name), [result, work = std::move(work)](std::stop_token stop) {
    result->send_blocking(work(stop));
    result->finish();
  });
  struct StopOnExit {
    dovek_async::OwnedThread thread;
    ~StopOnExit() { thread.request_stop(); }
  } guard{thread};
  auto op = result->receive();
  auto got = co_await std::move(op);
  if (!got) co_return std::move(lost);
  co_return std::move(*got);
}

}  // namespace dovek_remote
