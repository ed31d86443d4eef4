// Resolving a message that invokes n distinct skills of an n-skill catalog by their "/" names:
// each mentioned skill is found in the catalog and loaded once. Read n against 4n: the time per
// mention should stay about flat.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "skills/catalog.h"
#include "skills/mentions.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

void BM_ResolveExplicitSkills(benchmark::State& state) {
  const auto n = sized<size_t>(static_cast<size_t>(state.range(0)), 64);
  dovek_testing::TempDir tmp;
  // Every entry names one small file, so the cost measured is finding and loading each skill.
  const std::filesystem::path file = tmp.path() / "SKILL.md";
  std::ofstream(file, std::ios::binary) << "---\ndescription: d\n---\nbody\n";
  dovek_skills::SkillsCatalog catalog;
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    std::string name = "skill-" + std::to_string(100000 + i);
    text += "/" + name + " ";
    catalog.skills.push_back({std::move(name), "d", file, /*project=*/false});
  }
  for (auto _ : state) {
    auto resolved = dovek_skills::resolve_explicit(text, catalog);
    benchmark::DoNotOptimize(resolved);
  }
  state.counters["per_mention"] = time_per(static_cast<double>(n));
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_ResolveExplicitSkills)->Arg(1'000)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
