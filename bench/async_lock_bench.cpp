// Many callbacks woken by one notification: the cost per waiter should stay the
// same whatever their number.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "async/waiters.h"
#include "bench/per_unit.h"
#include "bench/smoke.h"

namespace dovek_bench {

namespace {

// n callbacks on one list of waiters, all called by one notification and then
// dropped, as the wake-up of every reader held back or every task waiting for a
// stop's end is.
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

}  // namespace

}  // namespace dovek_bench
