// Taking secrets out of large texts, as the doctor's report and the log lines do: prose full of
// URLs, and prose full of secret key/value pairs. The time per byte stays flat as the text grows.

#include <benchmark/benchmark.h>

#include <string>

#include "config/redaction.h"

namespace dovek_bench {

namespace {

std::string repeat_numbered(std::string_view before, std::string_view after, int64_t count) {
  std::string s;
  for (int64_t i = 0; i < count; ++i) {
    s += before;
    s += std::to_string(i % 1000);
    s += after;
  }
  return s;
}

void redact(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::string out = dovek_config::redaction::redact_value(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(state.range(0));
}

// About 19 bytes a URL: 50,000 of them make some 950 KB.
void BM_RedactValueUrls(benchmark::State& state) {
  redact(state, repeat_numbered("http://h", ".io/?k=v ", state.range(0)));
}
BENCHMARK(BM_RedactValueUrls)->RangeMultiplier(10)->Range(500, 50'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_RedactValueKeyPairs(benchmark::State& state) {
  redact(state, repeat_numbered("api_key=v", " ", state.range(0)));
}
BENCHMARK(BM_RedactValueKeyPairs)
    ->RangeMultiplier(10)
    ->Range(2'000, 200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

}  // namespace dovek_bench
