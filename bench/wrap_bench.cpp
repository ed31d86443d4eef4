// Wrapping transcript lines to the viewport's width, as every commit and every resize reflow
// does: plain prose, prose with a link, and text of wide characters; and the display width of a
// line, which every truncation and layout asks for.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/text/width.h"

namespace dovek_bench {

namespace {

namespace wrapping = dovek_tui::custom_terminal::wrapping;
using dovek_tui::custom_terminal::buffer::Line;

std::string repeat(std::string_view piece, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

void wrap_lines(benchmark::State& state, const std::string& text) {
  const Line line = Line::raw(text);
  wrapping::WrapOptions options;
  options.width = 120;
  size_t rows = 0;
  for (auto _ : state) {
    auto out = wrapping::adaptive_wrap_line(line, options);
    rows += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows/line"] = benchmark::Counter(static_cast<double>(rows) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_WrapProse(benchmark::State& state) {
  wrap_lines(state, repeat("the quick brown fox jumps over the lazy dog ", 600));
}
BENCHMARK(BM_WrapProse);

void BM_WrapProseWithLink(benchmark::State& state) {
  wrap_lines(state, repeat("see https://example.com/docs/reference/terminal-inline-viewport.html for more ", 600));
}
BENCHMARK(BM_WrapProseWithLink);

void BM_WrapWideCharacters(benchmark::State& state) { wrap_lines(state, repeat("宽字符的换行从不切开一个字符", 600)); }
BENCHMARK(BM_WrapWideCharacters);

void BM_DisplayWidth(benchmark::State& state) {
  const std::string text = state.range(0) ? repeat("caf\u00e9 \u4f60\u597d ", 200) : repeat("plain ascii ", 200);
  for (auto _ : state) benchmark::DoNotOptimize(dovek_tui::text::display_width(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DisplayWidth)->Arg(0)->Arg(1);

}  // namespace

}  // namespace dovek_bench
