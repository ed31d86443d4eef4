#include "async/race.h"

#include <future>

#include "async/operators.h"
#include "async/runtime_state.h"
#include "async/task.h"

namespace dovek_async {

Async<size_t> first_of(Async<void> a, Async<void> b) {
  auto race = std::move(a) || std::move(b);
  auto r = co_await std::move(race);
  co_return r.index();
}

Async<size_t> first_of(Async<void> a, Async<void> b, Async<void> c) {
  auto race = std::move(a) || std::move(b) || std::move(c);
  auto r = co_await std::move(race);
  co_return r.index();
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
