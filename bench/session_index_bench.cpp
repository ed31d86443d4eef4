// Listing saved sessions: every transcript is read whole, but only the lines that may give a
// title are parsed.

#include <benchmark/benchmark.h>

#include "bench/session_fixture.h"
#include "session-store/format/title.h"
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

// A session's title from a first message of 1 KB to 16 MB: only its first words are shown, and
// the time per byte falls as the message grows.
void BM_TitleOfLongMessage(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "word ";
  for (auto _ : state) {
    std::string title = dovek_session_store::format::derive_title(text);
    benchmark::DoNotOptimize(title);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TitleOfLongMessage)->RangeMultiplier(16)->Range(1 << 10, 1 << 24)->Complexity();

}  // namespace

}  // namespace dovek_bench
