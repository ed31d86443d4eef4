// The project block a turn's prompt carries: rendering it for a project whose folders are long
// and full of characters the block escapes. The time per byte of folder text stays alike whether
// the folders hold 2,000 or 256,000 such bytes (their ratio is the measure).

#include <benchmark/benchmark.h>

#include <string>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-app-server/projects/context.h"

namespace dovek_bench {

namespace {

using dovek_app_server::projects::context::Snapshot;

// `state.range(0)` bytes of folder text, made of '&', '<' and '>' after the leading slashes.
void BM_ProjectBlockOfEscapedFolders(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  constexpr size_t kFolders = 32;
  Snapshot snapshot{.id = "00000000-0000-4000-8000-000000000001", .name = "p", .folders = {}, .instruction_roots = {}};
  for (size_t i = 0; i < kFolders; ++i) {
    std::string folder = "/";
    while (folder.size() < bytes / kFolders) folder += "&<>"[folder.size() % 3];
    snapshot.folders.push_back(folder);
  }
  for (auto _ : state) benchmark::DoNotOptimize(snapshot.render());
  state.counters["per_byte"] = time_per(static_cast<double>(bytes));
}

BENCHMARK(BM_ProjectBlockOfEscapedFolders)
    ->Arg(2'000)
    ->Arg(sized<int64_t>(128'000, 4'000))
    ->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace dovek_bench
