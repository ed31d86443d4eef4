// Start-up cost of the program against /bin/true: a whole process each iteration.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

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

void spawn_and_wait(benchmark::State& state, const char* path, const char* arg, const char* arg2 = nullptr,
                    const char* arg3 = nullptr) {
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), const_cast<char*>(arg2), const_cast<char*>(arg3),
                  nullptr};
  char* envp[] = {const_cast<char*>(bench_home_env().c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, path, &actions, nullptr, argv, envp) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BinTrue(benchmark::State& state) { spawn_and_wait(state, "/bin/true", nullptr); }
void VelmoraVersion(benchmark::State& state) { spawn_and_wait(state, VELMORA_BINARY, "--version"); }
void VelmoraConfigGet(benchmark::State& state) {
  spawn_and_wait(state, VELMORA_BINARY, "config", "get", "default_model");
}

BENCHMARK(BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(VelmoraVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(VelmoraConfigGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
