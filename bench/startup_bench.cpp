// Start-up cost of the program against /bin/true: a whole process each iteration.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

void spawn_and_wait(benchmark::State& state, const char* path, const char* arg) {
  char* argv[] = {const_cast<char*>(path), const_cast<char*>(arg), nullptr};
  char* envp[] = {nullptr};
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

BENCHMARK(BinTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(VelmoraVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
