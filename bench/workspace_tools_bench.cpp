// grep through the tool against bare rg over one generated tree (20,000 files, about 200 MB),
// and find over the same tree.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/builtin/workspace_tools.h"
#include "dovek-tools/workspace/find/search.h"
#include "dovek-tools/workspace/grep/search.h"
#include "process/child.h"

namespace dovek_bench {

namespace {

namespace fs = std::filesystem;

// The filler text of the tree's files comes from this seed; the run's context shows it.
constexpr uint32_t kTreeSeed = 7;
[[maybe_unused]] const bool kTreeSeedShown =
    (benchmark::AddCustomContext("workspace_tree_seed", std::to_string(kTreeSeed)), true);

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / "velmora-bench-tree";
    if (fs::exists(r / ".complete")) return r;
    fs::remove_all(r);
    std::mt19937 rng(kTreeSeed);
    std::string block;
    for (int i = 0; i < 10240; ++i)
      block += static_cast<char>('a' + rng() % 26) + std::string(i % 80 == 79 ? "\n" : "");
    for (int d = 0; d < 200; ++d) {
      fs::path dir = r / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f) {
        std::ofstream out(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary);
        out << block;
        if ((d * 100 + f) % 400 == 0) out << "\nneedle_marker here\n";
      }
    }
    std::ofstream(r / ".complete") << "1";
    return r;
  }();
  return root;
}

dovek_tools::path_policy::PathPolicy policy() { return *dovek_tools::path_policy::PathPolicy::create(tree(), tree()); }

void BM_GrepTool(benchmark::State& state) {
  dovek_async::Runtime rt(2);
  auto rg = dovek_process::find_program("rg", "/usr/bin:/bin");
  for (auto _ : state) {
    dovek_tools::grep::GrepRun ctx{.policy = policy(),
                                   .fence = nullptr,
                                   .rg_path = rg,
                                   .cancel = {},
                                   .progress = std::nullopt,
                                   .env = std::nullopt};
    dovek_tools::grep::GrepArgs args;
    args.pattern = "needle_marker";
    auto r = dovek_async::spawn(rt.executor(), dovek_tools::grep::run(ctx, std::move(args))).wait();
    if (!r || r->empty()) state.SkipWithError("grep failed");
  }
}
BENCHMARK(BM_GrepTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRg(benchmark::State& state) {
  std::string root = tree().string();
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl("/usr/bin/rg", "rg", "--no-heading", "--color=never", "--files-with-matches", "-i", "--", "needle_marker",
              root.c_str(), nullptr);
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_BareRg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindTool(benchmark::State& state) {
  for (auto _ : state) {
    dovek_tools::find::FindArgs a;
    a.pattern = "file99";
    auto r = dovek_tools::find::search(dovek_tools::find::SearchContext{.policy = policy(),
                                                                        .cancel = {},
                                                                        .progress = std::nullopt,
                                                                        .stop = nullptr,
                                                                        .global_excludes = std::nullopt},
                                       a);
    if (!r) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
