#include "async/race.h"

#include <future>
#include <memory>

#include "async/operators.h"
#include "async/runtime_state.h"
#include "async/task.h"
#include "async/waiters.h"

namespace dovek_async {

namespace {

// The first to end wins, whether it ended well or threw: a failure is the race's own, never left
// behind while the others wait for what may never come.
size_t winner(size_t first, std::initializer_list<std::exception_ptr> errors) {
  if (const auto& e = errors.begin()[first]) std::rethrow_exception(e);
  return first;
}

}  // namespace

Async<size_t> first_of(Async<void> a, Async<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, eb] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  co_return winner(order[0], {ea, eb});
}

Async<size_t> first_of(Async<void> a, Async<void> b, Async<void> c) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, eb, ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(a), asio::deferred),
                                                       asio::co_spawn(ex, std::move(b), asio::deferred),
                                                       asio::co_spawn(ex, std::move(c), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  co_return winner(order[0], {ea, eb, ec});
}

Async<void> all_of(Async<void> a, Async<void> b) {
  auto both = std::move(a) && std::move(b);
  co_await std::move(both);
}

Async<void> sleep_until(SteadyClock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

Async<void> sleep_for(SteadyClock::duration d) { co_await sleep_until(SteadyClock::now() + d); }

Async<void> sleep_until(SteadyClock::time_point deadline, Waiters& interrupt) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  // The notification may come on any thread: the timer is cancelled on its own loop.
  auto woken = interrupt.subscribe([weak = std::weak_ptr(timer), ex] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Per-operation cancellation of the awaiting coroutine ends it with an exception, as any wait.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (ec && state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
}

// A task of its own, which the end of its runtime cancels.
void detach(Executor ex, Async<void> task) { (void)detail::spawn_core(std::move(ex), std::move(task)); }

void block_on(Executor ex, Async<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  asio::co_spawn(detail::task_executor(ex), std::move(task), [done](std::exception_ptr e) {
    if (e) done->set_exception(e);
    else done->set_value();
  });
  ended.get();
}

Async<Executor> current_executor() { co_return co_await asio::this_coro::executor; }

}  // namespace dovek_async
