// grep through the tool against bare rg over one generated tree (20,000 files, about 200 MB),
// and find over the same tree, with a short and a long fuzzy pattern; and apply_patch's search
// for a chunk's lines in a file of repeated lines and updates of many chunks, exact or matching
// only when indentation is ignored, whose costs must grow with the file and the patch, not with
// their product; and find below an ignore file of many rules, and below a deep chain of them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "async/runtime.h"
#include "async/task.h"
#include "bench/smoke.h"
#include "dovek-tools/builtin/workspace_tools.h"
#include "dovek-tools/workspace/apply_patch/seek.h"
#include "dovek-tools/workspace/apply_patch/tool.h"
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

// One find search over the tree for `pattern`; whether it succeeded.
bool find_once(const std::string& pattern) {
  dovek_tools::find::FindArgs a;
  a.pattern = pattern;
  return dovek_tools::find::search(dovek_tools::find::SearchContext{.policy = policy(),
                                                                    .cancel = {},
                                                                    .progress = std::nullopt,
                                                                    .stop = nullptr,
                                                                    .global_excludes = std::nullopt},
                                   a)
      .has_value();
}

void BM_FindTool(benchmark::State& state) {
  for (auto _ : state) {
    if (!find_once("file99")) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindTool)->Unit(benchmark::kMillisecond)->UseRealTime();

// find over the tree with a fuzzy pattern of 8 and of 4096 bytes that no path holds: the query
// is read once per search, so the long one must cost about what the short one does.
void BM_FindLongPattern(benchmark::State& state) {
  const std::string pattern = "q" + std::string(static_cast<size_t>(state.range(0)) - 1, 'z');
  for (auto _ : state) {
    if (!find_once(pattern)) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_FindLongPattern)->Arg(8)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// find over N files below a .gitignore of N rules (names, extensions, paths and names at any
// depth, none of which match): the cost must grow with the files plus the rules, not with their
// product.
void BM_FindManyIgnoreRules(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / "velmora-bench-ignores";
  fs::remove_all(dir);
  fs::create_directories(dir / "d");
  std::string rules;
  for (size_t i = 0; i < n; ++i) {
    std::ofstream(dir / "d" / ("f" + std::to_string(i) + ".txt"));
    const std::string k = std::to_string(i);
    rules += i % 4 == 0   ? "ignored" + k + ".txt\n"
             : i % 4 == 1 ? "*.ext" + k + "\n"
             : i % 4 == 2 ? "/gone/" + k + "\n"
                          : "**/deep" + k + "\n";
  }
  std::ofstream(dir / ".gitignore") << rules;
  auto ws = *dovek_tools::path_policy::PathPolicy::create(dir, std::nullopt);
  for (auto _ : state) {
    dovek_tools::find::FindArgs a;
    a.limit = 1;
    auto r = dovek_tools::find::search(
        dovek_tools::find::SearchContext{
            .policy = ws, .cancel = {}, .progress = std::nullopt, .stop = nullptr, .global_excludes = std::nullopt},
        a);
    if (!r) state.SkipWithError("find failed");
  }
  fs::remove_all(dir);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_FindManyIgnoreRules)
    ->Arg(sized(5'000, 200))
    ->Arg(sized(20'000, 400))
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// find over a chain of N nested folders, each with a file and a .gitignore of rules relative to
// it (a path, and a glob with a folder) that match nothing: every entry is judged by the rules of
// every folder above it, so the cost grows with those pairs, the square of N, and not with the
// depth of each pair as well.
void BM_FindDeepIgnoreFiles(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / "velmora-bench-deep-ignores";
  fs::remove_all(dir);
  fs::path level = dir;
  for (size_t i = 0; i < n; ++i) {
    fs::create_directories(level);
    std::ofstream(level / ".gitignore") << "gone/here\nz/*.o\n";
    std::ofstream(level / "f");
    level /= "d";
  }
  auto ws = *dovek_tools::path_policy::PathPolicy::create(dir, std::nullopt);
  for (auto _ : state) {
    dovek_tools::find::FindArgs a;
    a.limit = 1;
    auto r = dovek_tools::find::search(
        dovek_tools::find::SearchContext{
            .policy = ws, .cancel = {}, .progress = std::nullopt, .stop = nullptr, .global_excludes = std::nullopt},
        a);
    if (!r) state.SkipWithError("find failed");
  }
  fs::remove_all(dir);
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_FindDeepIgnoreFiles)
    ->Arg(sized(500, 100))
    ->Arg(sized(1'000, 200))
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);

// A file of N equal lines and a chunk of N/50 of them whose last line is not there: every
// position matches all but the last line, in every pass.
void BM_PatchSeekRepeatedLines(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<std::string> lines(n, "  a"), chunk(n / 50, "a");
  chunk.back() = "b";
  for (auto _ : state) {
    auto at = dovek_tools::apply_patch::seek::seek_sequence(lines, chunk, 0, /*eof=*/false);
    benchmark::DoNotOptimize(at);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
}
// An update of N lines whose patch changes every 40th line, one chunk each; with `indent`, the
// file's lines are indented and the chunks' are not, so each chunk matches only once indentation
// is ignored.
void patch_many_chunks(benchmark::State& state, std::string_view indent) {
  const auto n = static_cast<size_t>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / "velmora-bench-patch";
  fs::create_directories(dir);
  std::string file, patch = "*** Begin Patch\n*** Update File: f.txt\n";
  for (size_t i = 0; i < n; ++i) file += std::string(indent) + "line " + std::to_string(i) + "\n";
  for (size_t i = 0; i < n; i += 40)
    patch += "@@\n-line " + std::to_string(i) + "\n+changed " + std::to_string(i) + "\n";
  patch += "*** End Patch";
  auto policy = *dovek_tools::path_policy::PathPolicy::create(dir, std::nullopt);
  dovek_execution_contracts::cancel::CancelToken cancel;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir / "f.txt", std::ios::binary | std::ios::trunc) << file;
    state.ResumeTiming();
    auto r =
        dovek_tools::apply_patch::call(dovek_tools::apply_patch::ApplyPatchArgs{patch}, policy, cancel, std::nullopt);
    if (!r) state.SkipWithError("apply_patch failed");
  }
  fs::remove_all(dir);
  state.SetComplexityN(static_cast<int64_t>(n));
}
void BM_PatchManyChunks(benchmark::State& state) { patch_many_chunks(state, ""); }
void BM_PatchManyIndentedChunks(benchmark::State& state) { patch_many_chunks(state, "    "); }
BENCHMARK(BM_PatchManyChunks)
    ->Arg(sized(40'000, 400))
    ->Arg(sized(160'000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK(BM_PatchManyIndentedChunks)
    ->Arg(sized(10'000, 400))
    ->Arg(sized(40'000, 800))
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

BENCHMARK(BM_PatchSeekRepeatedLines)
    ->Arg(sized(10'000, 500))
    ->Arg(sized(40'000, 1'000))
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

}  // namespace dovek_bench
