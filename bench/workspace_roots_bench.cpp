// The machine's root list made from many folders that lie side by side, as a configuration that
// trusts thousands of projects gives it: the time per folder stays alike whether there are 500 or
// 8,000 of them (their ratio is the measure). The same for the whole list of a machine whose
// configuration trusts that many projects, each looked up against every configured key.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-app-server/workspace/parent.h"
#include "dovek-app-server/workspace/workspace.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

namespace fs = std::filesystem;

void BM_NormalizeSideBySideRoots(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  dovek_testing::TempDir dir;
  std::vector<fs::path> folders;
  for (size_t i = 0; i < count; ++i) {
    // Reversed, so that the sort has work to do, with a nested folder under every tenth one.
    fs::path folder = dir.path() / ("project-" + std::to_string(count - i));
    fs::create_directories(folder / "sub");
    folders.push_back(folder);
    if (i % 10 == 0) folders.push_back(folder / "sub");
  }
  for (auto _ : state) {
    auto kept = dovek_app_server::workspace::parent::normalize_roots(folders);
    if (kept.size() != count) state.SkipWithError("the nested folders were not dropped");
    benchmark::DoNotOptimize(kept);
  }
  state.counters["per_root"] = time_per(static_cast<double>(count));
}

BENCHMARK(BM_NormalizeSideBySideRoots)->Arg(500)->Arg(sized<int64_t>(8'000, 1'000))->Unit(benchmark::kMillisecond);

void BM_MachineRootListOfTrustedProjects(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  dovek_testing::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "home" / ".velmora");
  {
    std::ofstream config(top / "home" / ".velmora" / "config.toml");
    for (size_t i = 0; i < count; ++i) {
      const fs::path project = top / "projects" / ("project-" + std::to_string(i));
      fs::create_directories(project);
      config << "[projects.\"" << project.string() << "\"]\ntrust_level = \"trusted\"\n";
    }
  }
  const dovek_env::Environment env({{"HOME", (top / "home").string()}}, top / "home");
  dovek_app_server::workspace::Workspace ws(dovek_app_server::workspace::Workspace::Machine{
      .roots = {top / "home"},
      .trust = *dovek_config::paths::Paths::from_root(top / "home" / ".velmora"),
      .scratch = std::nullopt,
      .env = env});
  for (auto _ : state) {
    auto roots = ws.root_list();
    if (roots.size() != count + 1) state.SkipWithError("a trusted project is missing from the list");
    benchmark::DoNotOptimize(roots);
  }
  state.counters["per_project"] = time_per(static_cast<double>(count));
}

BENCHMARK(BM_MachineRootListOfTrustedProjects)
    ->Arg(sized<int64_t>(250, 50))
    ->Arg(sized<int64_t>(2'000, 200))
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
