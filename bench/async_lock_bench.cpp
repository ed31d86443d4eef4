// Many callbacks woken by one notification, and many tasks waiting on one asynchronous lock, one
// semaphore or behind one stop, each holding what it gets across a trip through its loop: the cost
// per waiter should stay the same whatever their number. A release lets in only the waiter that
// may take the lock or the permit, and a ticket given back wakes only the stop that waits for the
// tickets, not the entries held back. The same holds for the ticket lock of an MCP server's calls
// and reconnects.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "async/admission.h"
#include "async/lock.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"
#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-mcp/async_lock.h"

namespace dovek_bench {

namespace {

// Every task spawned before it has reached its wait once this returns: the loop runs them in turn.
void settle(dovek_async::Runtime& runtime) {
  dovek_async::spawn(runtime.executor(), []() -> dovek_async::Async<void> { co_return; }()).wait();
}

// What a holder does with the lock: one trip through its loop.
dovek_async::Async<void> hold() {
  auto op = dovek_async::sleep_for(std::chrono::steady_clock::duration::zero());
  co_await std::move(op);
}

// n callbacks on one list of waiters, all called by one notification and then dropped, as the
// wake-up of every reader held back or every task waiting for a stop's end is.
void BM_WaitersNotifyAll(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto waiters = std::make_shared<dovek_async::Waiters>();
  size_t called = 0;
  for (auto _ : state) {
    std::vector<dovek_async::Subscription> subs;
    subs.reserve(n);
    for (size_t i = 0; i < n; ++i) subs.push_back(waiters->subscribe([&called] { ++called; }));
    waiters->notify_all();
    subs.clear();
  }
  benchmark::DoNotOptimize(called);
  state.counters["per_waiter"] = time_per(static_cast<double>(n));
}
BENCHMARK(BM_WaitersNotifyAll)->Arg(sized(100, 10))->Arg(sized(3200, 40))->Unit(benchmark::kMicrosecond);

void BM_MutexWaiters(benchmark::State& state) {
  const auto waiters = static_cast<size_t>(state.range(0));
  dovek_async::Runtime runtime{1, 1};
  dovek_async::Mutex mu;
  for (auto _ : state) {
    auto held = mu.try_lock();
    std::vector<dovek_async::TaskHandle<void>> tasks;
    tasks.reserve(waiters);
    for (size_t i = 0; i < waiters; ++i) {
      tasks.push_back(dovek_async::spawn(runtime.executor(), [](dovek_async::Mutex m) -> dovek_async::Async<void> {
        auto op = m.lock();
        auto guard = co_await std::move(op);
        co_await hold();
      }(mu)));
    }
    settle(runtime);
    held->release();
    for (auto& t : tasks) t.wait();
  }
  state.counters["per_waiter"] = time_per(static_cast<double>(waiters));
}
BENCHMARK(BM_MutexWaiters)->Arg(sized(100, 10))->Arg(sized(3200, 40))->Unit(benchmark::kMillisecond)->UseRealTime();

// A permit given back goes to the oldest waiter alone, as the daemon client's request window
// hands a freed place to the next request that waits for it.
void BM_SemaphoreWaiters(benchmark::State& state) {
  const auto waiters = static_cast<size_t>(state.range(0));
  dovek_async::Runtime runtime{1, 1};
  auto sem = dovek_async::Semaphore::create(1);
  for (auto _ : state) {
    auto held = sem->try_acquire();
    std::vector<dovek_async::TaskHandle<void>> tasks;
    tasks.reserve(waiters);
    for (size_t i = 0; i < waiters; ++i) {
      tasks.push_back(dovek_async::spawn(runtime.executor(),
                                         [](std::shared_ptr<dovek_async::Semaphore> s) -> dovek_async::Async<void> {
                                           auto op = s->acquire();
                                           auto permit = co_await std::move(op);
                                           co_await hold();
                                         }(sem)));
    }
    settle(runtime);
    held->release();
    for (auto& t : tasks) t.wait();
  }
  state.counters["per_waiter"] = time_per(static_cast<double>(waiters));
}
BENCHMARK(BM_SemaphoreWaiters)->Arg(sized(100, 10))->Arg(sized(3200, 40))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RwLockWriters(benchmark::State& state) {
  const auto waiters = static_cast<size_t>(state.range(0));
  dovek_async::Runtime runtime{1, 1};
  dovek_async::RwLock lock;
  for (auto _ : state) {
    auto held = lock.try_read();
    std::vector<dovek_async::TaskHandle<void>> tasks;
    tasks.reserve(waiters);
    for (size_t i = 0; i < waiters; ++i) {
      tasks.push_back(dovek_async::spawn(runtime.executor(), [](dovek_async::RwLock l) -> dovek_async::Async<void> {
        auto op = l.write();
        auto guard = co_await std::move(op);
        co_await hold();
      }(lock)));
    }
    settle(runtime);
    held->release();
    for (auto& t : tasks) t.wait();
  }
  state.counters["per_waiter"] = time_per(static_cast<double>(waiters));
}
BENCHMARK(BM_RwLockWriters)->Arg(sized(100, 10))->Arg(sized(3200, 40))->Unit(benchmark::kMillisecond)->UseRealTime();

// n tasks queued on an MCP server's ticket lock (its call lock or its reconnect lock), each holding
// it across a trip through its loop.
void BM_TicketLockWaiters(benchmark::State& state) {
  const auto waiters = static_cast<size_t>(state.range(0));
  dovek_async::Runtime runtime{1, 1};
  auto lock = dovek_mcp::AsyncLock::create();
  for (auto _ : state) {
    auto held = lock->enter();
    std::vector<dovek_async::TaskHandle<void>> tasks;
    tasks.reserve(waiters);
    for (size_t i = 0; i < waiters; ++i) {
      tasks.push_back(dovek_async::spawn(runtime.executor(),
                                         [](std::shared_ptr<dovek_mcp::AsyncLock> l) -> dovek_async::Async<void> {
                                           auto ticket = l->enter();
                                           auto op = ticket.acquire();
                                           co_await std::move(op);
                                           co_await hold();
                                         }(lock)));
    }
    settle(runtime);
    held.release();
    for (auto& t : tasks) t.wait();
  }
  state.counters["per_waiter"] = time_per(static_cast<double>(waiters));
}
BENCHMARK(BM_TicketLockWaiters)
    ->Arg(sized(100, 10))
    ->Arg(sized(3200, 40))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// n tickets out, a stop waiting for them and n entries held back by it: the tickets go one by one,
// each followed by a turn of the loop, then the stop lets the entries in.
void BM_AdmissionStop(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  dovek_async::Runtime runtime{1, 1};
  dovek_async::Admission way;
  for (auto _ : state) {
    std::vector<dovek_async::Admission::Ticket> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(*way.try_enter());
    auto stop = dovek_async::spawn(runtime.executor(), [](dovek_async::Admission a) -> dovek_async::Async<void> {
      auto op = a.close();
      auto closing = co_await std::move(op);
    }(way));
    settle(runtime);
    std::vector<dovek_async::TaskHandle<void>> entries;
    entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      entries.push_back(
          dovek_async::spawn(runtime.executor(), [](dovek_async::Admission a) -> dovek_async::Async<void> {
            auto op = a.enter();
            auto ticket = co_await std::move(op);
            co_await hold();
          }(way)));
    }
    settle(runtime);
    for (auto& t : out) {
      t.release();
      settle(runtime);
    }
    stop.wait();
    for (auto& t : entries) t.wait();
  }
  state.counters["per_waiter"] = time_per(static_cast<double>(n));
}
BENCHMARK(BM_AdmissionStop)->Arg(sized(100, 10))->Arg(sized(3200, 40))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
