// Listing saved sessions: every transcript is read whole, but only the lines that may give a
// title are parsed.

#include <benchmark/benchmark.h>

#include "bench/session_fixture.h"
#include "session-store/index.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

// 10,000 sessions of the listing fixture.
void BM_ListSessions(benchmark::State& state) {
  dovek_testing::TempDir dir;
  const int n = static_cast<int>(state.range(0));
  auto paths = dovek_bench::write_sessions(dir.path() / "state", n);
  size_t listed = 0;
  for (auto _ : state) {
    auto all = dovek_session_store::index::list(paths, std::nullopt);
    if (!all) {
      state.SkipWithError("list failed");
      break;
    }
    listed = all->size();
    benchmark::DoNotOptimize(all);
  }
  if (listed != static_cast<size_t>(n)) state.SkipWithError("not every session was listed");
  state.counters["sessions_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListSessions)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
