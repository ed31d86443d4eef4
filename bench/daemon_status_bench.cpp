// `velmora app-server status` against a running daemon: a whole process each iteration that
// connects to the control socket, initializes and prints. Run it beside VelmoraVersion
// (--benchmark_filter='VelmoraVersion|AppServerStatus') for the cost of the query over a bare start.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace dovek_bench {

namespace {

// A home of its own with a daemon started in it; the daemon is stopped at the end of the run.
class DaemonHome {
 public:
  DaemonHome() {
    char tmpl[] = "/tmp/velmora-bench-daemon-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    home_ = dir ? dir : "";
    env_ = "HOME=" + home_;
    ok_ = !home_.empty() && run("start") == 0;
  }
  ~DaemonHome() {
    if (ok_) (void)run("stop");
    if (!home_.empty()) (void)std::system(("rm -rf '" + home_ + "'").c_str());
  }
  bool ok() const { return ok_; }
  char* env() { return env_.data(); }

  int run(const char* sub) {
    const char* argv[] = {VELMORA_BINARY, "app-server", sub, nullptr};
    return spawn(argv);
  }
  int spawn(const char* const* argv) {
    char* envp[] = {env(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string home_, env_;
  bool ok_ = false;
};

void AppServerStatus(benchmark::State& state) {
  DaemonHome home;
  if (!home.ok()) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const char* argv[] = {VELMORA_BINARY, "app-server", "status", nullptr};
  for (auto _ : state) {
    if (home.spawn(argv) != 0) {
      state.SkipWithError("status failed");
      break;
    }
  }
}

BENCHMARK(AppServerStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
