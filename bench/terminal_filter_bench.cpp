// The streamed answer's control filter over a stream that keeps a control string open: a delta of
// one byte at a time, with a new OSC opened before each one is given up on. Held bytes are not
// scanned again for every delta, so the time per byte stays flat as the stream grows.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "text/terminal.h"

namespace dovek_bench {

namespace {

void BM_TerminalFilterOpenControlString(benchmark::State& state) {
  std::string stream;
  while (stream.size() < static_cast<size_t>(state.range(0))) {
    stream += "\x1b]8;;";
    stream += std::string(dovek_text::TerminalControlFilter::kMaxHeld - 100, 'x');
  }
  for (auto _ : state) {
    dovek_text::TerminalControlFilter filter;
    size_t shown = 0;
    for (size_t i = 0; i < stream.size(); ++i) shown += filter.feed(std::string_view(stream).substr(i, 1)).size();
    shown += filter.finish().size();
    benchmark::DoNotOptimize(shown);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TerminalFilterOpenControlString)
    ->RangeMultiplier(4)
    ->Range(1 << 18, 1 << 22)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

}  // namespace dovek_bench
