// CPU of the interactive chat at rest: the real `velmora` in tmux against the scripted daemon,
// every status-line field configured in a git repository with a stand-in `gh` on PATH, left alone
// for 60 seconds once its first screen is up. The figure is the process's CPU time (user and
// system, from /proc/<pid>/stat) over those 60 seconds as a share of one core; the share with its
// finished children (git, gh) is reported beside it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/smoke.h"
#include "dovek-tui/tmux_testing.h"
#include "testing/fake_daemon.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

namespace fd = dovek_testing::fake_daemon;
using Clock = std::chrono::steady_clock;

struct CpuTicks {
  long long own = 0;       // utime + stime
  long long children = 0;  // cutime + cstime
};

// Fields 14 to 17 of /proc/<pid>/stat, counted after the command name's closing parenthesis.
std::optional<CpuTicks> cpu_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long values[4] = {};
  // Fields 3 to 13 come first.
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  for (auto& v : values)
    if (!(rest >> v)) return std::nullopt;
  return CpuTicks{values[0] + values[1], values[2] + values[3]};
}

void BM_ChatAtRestFor60Seconds(benchmark::State& state) {
  auto tmux_path = dovek_tui::testing_tmux::find_tmux();
  if (!tmux_path) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  dovek_testing::TempDir home;
  const auto work = home.path() / "work";
  std::filesystem::create_directories(work);
  const std::string repo = "cd '" + work.string() +
                           "' && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 && git init -q -b main && "
                           "echo one > a.txt && git add a.txt && "
                           "git -c user.name=b -c user.email=b@example.com commit -q -m first";
  if (std::system(repo.c_str()) != 0) {
    state.SkipWithError("git could not make the repository");
    return;
  }
  const auto bin = home.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "gh")
      << "#!/bin/sh\necho '{\"number\":7,\"state\":\"OPEN\",\"url\":\"https://example.com/pr/7\"}'\n";
  std::filesystem::permissions(bin / "gh", std::filesystem::perms::owner_all);
  dovek_testing::write_login(home.path() / ".velmora");
  std::ofstream(home.path() / ".velmora" / "config.toml")
      << "[status_line]\nitems = [\"model-with-reasoning\", \"current-dir\", \"model\", \"reasoning\", "
         "\"project-name\", \"git-branch\", \"pull-request\", \"context-remaining\", \"context-used\", "
         "\"context-window-size\", \"used-tokens\", \"total-input-tokens\", \"total-output-tokens\", "
         "\"session-cost\", \"task-progress\"]\nsecondary_items = []\n";
  auto script = fd::parse("");
  fd::Daemon daemon(fd::Options{.state_root = home.path() / ".velmora",
                                .script = *script.script,
                                .record = std::nullopt,
                                .requests = std::nullopt});
  dovek_tui::testing_tmux::Tmux tmux(*tmux_path, "bench-rest-" + std::to_string(::getpid()), work);
  const std::string velmora = VELMORA_BINARY;
  const auto pid_file = home.path() / "pid";
  // exec: the pid the shell writes is the chat's.
  tmux.start("env HOME=" + home.path().string() + " PATH=" + bin.string() + ":$PATH sh -c 'sleep 0.3; " + velmora +
                 " trust add . >/dev/null && echo $$ > " + pid_file.string() + " && exec " + velmora + "'",
             120, 30);
  if (!tmux.wait_for("Dovek anything") || !tmux.wait_for("#7")) {
    state.SkipWithError("the chat did not start with its status line");
    return;
  }
  std::string pid, comm;
  std::ifstream(pid_file) >> pid;
  std::ifstream("/proc/" + pid + "/comm") >> comm;
  if (comm != "velmora") {
    state.SkipWithError("the chat's process was not found");
    return;
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    auto before = cpu_of(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(dovek_bench::sized(60, 2)));
    auto after = cpu_of(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!before || !after) {
      state.SkipWithError("the chat's /proc/<pid>/stat could not be read");
      return;
    }
    state.counters["cpu_ticks"] = static_cast<double>(after->own - before->own);
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(after->own - before->own) / hz / seconds;
    state.counters["with_children_percent"] =
        100.0 * static_cast<double>(after->own + after->children - before->own - before->children) / hz / seconds;
  }
}
BENCHMARK(BM_ChatAtRestFor60Seconds)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

}  // namespace dovek_bench
