// Durable appends: every record is one line written whole and synced to disk before the next.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "bench/smoke.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

using dovek_session_store::writer::SessionWriter;

// 10,000 small tool results in one turn; the figure is the time for all of them.
void BM_AppendSmallRecordsDurably(benchmark::State& state) {
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value();
  const int n = static_cast<int>(state.range(0));
  dovek_session_store::format::ToolResultItem result;
  result.content = "exit 0";
  for (auto _ : state) {
    auto w = SessionWriter::create_for_model_target(paths, "prov", "model", "/work").value();
    w.begin_turn("turn-1", 1);
    for (int i = 0; i < n; ++i) {
      result.call_id = "call-" + std::to_string(i);
      if (!w.append_tool_result(result)) {
        state.SkipWithError("append failed");
        break;
      }
    }
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendSmallRecordsDurably)
    ->Arg(dovek_bench::sized(10000, 200))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace dovek_bench
