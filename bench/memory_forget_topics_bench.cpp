// Forgetting memories cuts every Learned topic that cites one of them out of MEMORY.md: a file of
// n small topics, every other one citing a forgotten note. The time per topic stays flat as
// their number grows (the file's own cap of 256 KiB holds about 4,000 such topics).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "memory/curated.h"

namespace dovek_bench {

namespace {

using dovek_memory::curated::CuratedMemory;

std::string source_id(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i);
  return id;
}

void BM_ForgetCitingTopics(benchmark::State& state) {
  const int topics = static_cast<int>(state.range(0));
  std::string text = "# Memory\n\n## Pinned\n\n## Learned\n\n";
  std::set<std::string> forgotten;
  for (int i = 0; i < topics; ++i) {
    text += "### Topic " + std::to_string(i) + "\nnote\n\nSources: " + source_id(i) + "\n\n";
    if (i % 2 == 0) forgotten.insert(source_id(i));
  }
  auto memory = CuratedMemory::parse(text);
  if (!memory) {
    state.SkipWithError(memory.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto edit = memory->remove_topics_citing(forgotten);
    if (!edit || !edit->changed) state.SkipWithError("no topic was removed");
    benchmark::DoNotOptimize(edit);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["per_topic"] = time_per(static_cast<double>(topics));
}
BENCHMARK(BM_ForgetCitingTopics)
    ->Arg(sized(1000, 100))
    ->Arg(sized(4000, 400))
    ->Arg(sized(16000, 1600))
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
