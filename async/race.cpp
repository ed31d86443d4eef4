#include "async/race.h"

#include <boost/asio/as_tuple.hpp>
#include <future>
#include <memory>
#include <vector>

#include "async/channel.h"
#include "async/operators.h"
#include "async/readiness.h"
#include "async/runtime_state.h"
#include "async/task.h"
#include "async/waiters.h"

namespace dovek_async {

namespace detail {

// A branch as an operation of one signature, whether it is an operation or a quiet wait: every
// branch of a race is then of one type, and one ranged group runs any mix of them.
struct StartBranch {
  template <class Handler>
  void operator()(Handler handler, Executor ex, Branch branch) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (branch.quiet_) {
      asio::co_spawn(ex, std::move(branch.wait_),
                     asio::bind_cancellation_slot(
                         slot, [h = std::move(handler)](std::exception_ptr e, boost::system::error_code ended) mutable {
                           std::move(h)(std::move(e), ended);
                         }));
    } else {
      asio::co_spawn(ex, std::move(branch.op_),
                     asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr e) mutable {
                       std::move(h)(std::move(e), boost::system::error_code{});
                     }));
    }
  }
};

}  // namespace detail

namespace {

auto start_branch(const Executor& ex, Branch branch) {
  return asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr, boost::system::error_code)>(
      detail::StartBranch{}, asio::deferred, ex, std::move(branch));
}

// The first to end wins, whether it ended well or threw: a failure is the race's own, never left
// behind while the others wait for what may never come. A quiet wait that ended first by its
// cancellation ends the race as a wait that threw would.
Async<size_t> race(std::vector<Branch> branches) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(start_branch(ex, std::declval<Branch>()));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& b : branches) ops.push_back(start_branch(ex, std::move(b)));
  auto [order, errors, ended] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                    .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  const size_t first = order[0];
  if (errors[first]) std::rethrow_exception(errors[first]);
  if (ended[first]) throw boost::system::system_error(ended[first]);
  co_return first;
}

Async<boost::system::error_code> quiet_sleep(asio::steady_timer::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Async<boost::system::error_code> quiet_sleep_from_now(SteadyClock::duration d) {
  // The deadline counts from the start of the wait, as sleep_for's does.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Async<boost::system::error_code> quiet_ready(Readiness source) {
  if (source.ready()) co_return boost::system::error_code{};
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex);
  for (;;) {
    // A callback runs once: each round subscribes anew, then looks.
    Subscription sub;
    if (source.waiters) sub = wake_on_next(*source.waiters, ex, wake);
    if (source.ready()) co_return boost::system::error_code{};
    auto woken = wake->woken();
    if (auto ended = co_await std::move(woken)) co_return ended;
  }
}

}  // namespace

Quiet quiet_sleep_until(SteadyClock::time_point deadline) { return Quiet{quiet_sleep(deadline)}; }
Quiet quiet_sleep_for(SteadyClock::duration d) { return Quiet{quiet_sleep_from_now(d)}; }
Quiet quiet_until(Readiness source) { return Quiet{quiet_ready(std::move(source))}; }

Async<size_t> first_of(Branch a, Branch b) {
  std::vector<Branch> branches;
  branches.reserve(2);
  branches.push_back(std::move(a));
  branches.push_back(std::move(b));
  return race(std::move(branches));
}

Async<size_t> first_of(Branch a, Branch b, Branch c) {
  std::vector<Branch> branches;
  branches.reserve(3);
  branches.push_back(std::move(a));
  branches.push_back(std::move(b));
  branches.push_back(std::move(c));
  return race(std::move(branches));
}

Async<void> all_of(Async<void> a, Async<void> b) {
  auto both = std::move(a) && std::move(b);
  co_await std::move(both);
}

Async<void> sleep_until(SteadyClock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

// A timer of its own rather than a sleep_until awaited: a cancelled sleep's exception then leaves
// one frame fewer.
Async<void> sleep_for(SteadyClock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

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
