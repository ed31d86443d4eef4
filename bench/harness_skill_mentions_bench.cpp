// Finding the skills a Codex turn's text mentions by its "$" words: a text of distinct mentions
// up to the input's 2 MiB. The time per mention stays flat as their number grows.

#include <benchmark/benchmark.h>

#include <string>

#include "harness/codex.h"

namespace dovek_bench {

namespace {

void BM_CodexMentionedSkills(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i) text += "$skill-" + std::to_string(i) + " ";
  for (auto _ : state) {
    auto names = dovek_harness::codex::mentioned_skills(text);
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
// 160,000 mentions of some 13 bytes each fill the 2 MiB a turn's text may hold.
BENCHMARK(BM_CodexMentionedSkills)
    ->RangeMultiplier(4)
    ->Range(2'500, 160'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

}  // namespace dovek_bench
