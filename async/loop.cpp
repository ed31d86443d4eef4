#include "async/loop.h"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "async/asio.h"
#include "async/loop_state.h"
#include "async/runtime_state.h"
#include "async/task.h"

namespace dovek_async {

namespace detail {
LoopState* loop_state_of(const Executor& ex);
LoopState* running_loop_state();
}  // namespace detail

Executor Loop::executor() const { return state_->io.get_executor(); }

bool Loop::running_here() const { return state_ && detail::running_loop_state() == state_; }

#ifndef NDEBUG
void expect_on_owner(const std::optional<Loop>& owner, const char* message) {
  if (owner && !owner->running_here()) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
  }
}
#endif

std::optional<Loop> loop_of(const Executor& ex) {
  if (auto* s = detail::loop_state_of(ex)) return Loop(s);
  return std::nullopt;
}

std::optional<Loop> runtime_loop(const Executor& ex) {
  if (auto loop = loop_of(ex)) return loop;
  auto state = detail::state_of(ex);
  if (!state || state->loops.empty()) return std::nullopt;
  return Loop(state->take_loop());
}

std::optional<Loop> current_loop() {
  if (auto* s = detail::running_loop_state()) return Loop(s);
  return std::nullopt;
}

void post(const Loop& loop, std::function<void()> fn) { asio::post(loop.executor(), std::move(fn)); }

namespace detail {

Async<void> call_core(Loop loop, Async<void> body) {
  if (loop.running_here()) {
    co_await std::move(body);
    co_return;
  }
  auto task = spawn(loop.executor(), std::move(body));
  std::exception_ptr aborted;
  try {
    auto op = task.join();
    co_await std::move(op);
    co_return;
  } catch (...) {
    // The call's own end, its value or its exception, is the caller's.
    if (task.is_finished()) throw;
    aborted = std::current_exception();
  }
  // The caller was cancelled: so is the call, whose end is awaited whatever aborts follow, since
  // it may still use what the caller lent it.
  task.abort();
  while (!task.is_finished()) {
    try {
      co_await asio::this_coro::reset_cancellation_state();
      auto op = task.join();
      co_await std::move(op);
    } catch (...) {
    }
  }
  std::rethrow_exception(aborted);
}

}  // namespace detail

}  // namespace dovek_async
