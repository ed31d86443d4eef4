// One long reply line with no line feed, streamed in many small pieces, each piece followed by the
// live rows of the chat's viewport as a draw builds them. The cost of a piece must stay that of
// the piece: 4n pieces cost about four times n pieces, not sixteen.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/smoke.h"
#include "dovek-chat/app/turn/live_activity.h"
#include "dovek-tui/tail.h"

namespace dovek_bench {

namespace {

void stream_pieces(benchmark::State& state, const std::vector<std::string>& pieces) {
  const auto count = static_cast<size_t>(state.range(0));
  size_t rows = 0;
  for (auto _ : state) {
    dovek_tui::tail::TailAccumulator acc;
    (void)acc.finish();
    for (size_t i = 0; i < count; ++i) {
      (void)acc.push_assistant_text(pieces[i % pieces.size()]);
      rows += dovek_chat::app::turn::live_activity_lines(acc, 80, std::nullopt).size();
    }
    benchmark::DoNotOptimize(acc.finish());
  }
  state.counters["pieces"] = static_cast<double>(count);
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

// Words and punctuation, the pieces cutting words as a model's tokens do.
void BM_LongLineStreamedInPieces(benchmark::State& state) {
  stream_pieces(state, {"stream", "ing ", "the ", "rep", "ly, ", "word ", "by ", "wo", "rd; "});
}
BENCHMARK(BM_LongLineStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One word without a space, broken across many rows.
void BM_LongWordStreamedInPieces(benchmark::State& state) { stream_pieces(state, {"abcdefghij"}); }
BENCHMARK(BM_LongWordStreamedInPieces)
    ->Arg(dovek_bench::sized(5000, 200))
    ->Arg(dovek_bench::sized(20000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

}  // namespace dovek_bench
