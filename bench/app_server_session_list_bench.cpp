// One page of the app-server's saved-session list: with the recency index valid only headers
// (and, without a stored title, the first record) are read; without it every transcript is
// scanned once to derive its recency. And every page of the list, one after the other: each page
// reads every session's header again (the order is by recency, which no name gives), so the time
// per session grows with the number of pages.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/per_unit.h"
#include "bench/session_fixture.h"
#include "dovek-app-server/session_list.h"
#include "dovek-app-server/session_list/recency_index.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

void list_page(benchmark::State& state, bool warm) {
  dovek_testing::TempDir dir;
  const int n = static_cast<int>(state.range(0));
  auto paths = dovek_bench::write_sessions(dir.path() / "state", n);
  const auto index = paths.sessions_dir() / dovek_app_server::session_list::recency::kIndexFile;
  if (warm) (void)dovek_app_server::session_list::list_sessions(paths, "local:p", false, std::nullopt);
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      std::filesystem::remove(index);
      state.ResumeTiming();
    }
    auto page = dovek_app_server::session_list::list_sessions(paths, "local:p", false, std::nullopt);
    if (!page || page->sessions.size() != 50) {
      state.SkipWithError("the page was not listed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["sessions_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SessionListWarmIndex(benchmark::State& state) { list_page(state, /*warm=*/true); }
void BM_SessionListColdIndex(benchmark::State& state) { list_page(state, /*warm=*/false); }
// 10,000 sessions also, to be read beside the store's own listing of the same fixture
// (BM_ListSessions/10000).
BENCHMARK(BM_SessionListWarmIndex)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionListColdIndex)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SessionListAllPages(benchmark::State& state) {
  dovek_testing::TempDir dir;
  const int n = static_cast<int>(state.range(0));
  auto paths = dovek_bench::write_sessions(dir.path() / "state", n);
  (void)dovek_app_server::session_list::list_sessions(paths, "local:p", false, std::nullopt);
  for (auto _ : state) {
    std::optional<std::string> cursor;
    size_t listed = 0;
    do {
      auto page = dovek_app_server::session_list::list_sessions(paths, "local:p", false, cursor);
      if (!page) break;
      listed += page->sessions.size();
      cursor = page->next_cursor;
    } while (cursor);
    if (listed != static_cast<size_t>(n)) {
      state.SkipWithError("not every session was listed");
      break;
    }
  }
  state.counters["per_session"] = time_per(n);
}
BENCHMARK(BM_SessionListAllPages)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
