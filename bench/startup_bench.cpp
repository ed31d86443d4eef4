// Start-up cost of the program against /bin/true: a whole process each iteration.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "bench/per_unit.h"

namespace dovek_bench {

namespace {

// A home folder of the benchmark's own, so that runs never touch the user's state root.
const std::string& bench_home_env() {
  static const std::string env = [] {
    char tmpl[] = "/tmp/velmora-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return std::string("HOME=") + (dir ? dir : "/nonexistent");
  }();
  return env;
}

// Runs `argv` (null-terminated) once per iteration, its output (and, when asked, its errors) to
// /dev/null.
void spawn_each(benchmark::State& state, char* const* argv, bool quiet_errors = false) {
  char* envp[] = {const_cast<char*>(bench_home_env().c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (quiet_errors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void spawn_and_wait(benchmark::State& state, const char* path, const char* arg, const char* arg2 = nullptr,
                    const char* arg3 = nullptr) {
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), const_cast<char*>(arg2), const_cast<char*>(arg3),
                  nullptr};
  spawn_each(state, argv);
}

void BinTrue(benchmark::State& state) { spawn_and_wait(state, "/bin/true", nullptr); }
void VelmoraVersion(benchmark::State& state) { spawn_and_wait(state, VELMORA_BINARY, "--version"); }
void VelmoraConfigGet(benchmark::State& state) {
  spawn_and_wait(state, VELMORA_BINARY, "config", "get", "default_model");
}

// A command line of many option words, each `-m=x` (a short option with its value behind `=`,
// which is rewritten before the parser reads it): the time per word stays the same from the short
// line to the long one when reading the line is linear in its words.
void VelmoraManyOptionWords(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<std::string> words{VELMORA_BINARY, "exec"};
  words.insert(words.end(), n, "-m=x");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  spawn_each(state, argv.data(), /*quiet_errors=*/true);
  state.counters["per_word"] = time_per(static_cast<double>(n));
}

BENCHMARK(BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(VelmoraVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(VelmoraConfigGet)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(VelmoraManyOptionWords)->Arg(2000)->Arg(32000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
