// The interactive chat on a long streamed answer: the real `velmora` in tmux against the scripted
// daemon, which streams 10,000 lines of text, 3,333 deltas a second; the argument is the bytes of
// one delta. Reported: the chat's CPU time (user and system, from /proc/<pid>/stat) from the
// submit to the closing line, in all and per streamed line; the bytes the chat wrote to the
// terminal meanwhile (tmux's pipe-pane copy of the pane's output), beside the answer's own bytes;
// and the bytes one more typed character costs in the composer at rest.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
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
#include "testing/wait_until.h"

namespace dovek_bench {

namespace {

namespace fd = dovek_testing::fake_daemon;
using Clock = std::chrono::steady_clock;

const int kLines = dovek_bench::sized(10'000, 1'000);

// The text of the answer's line `i`.
std::string answer_line(int i) {
  char line[64];
  std::snprintf(line, sizeof line, "Line %05d of the long answer.\n", i);
  return line;
}

// utime and stime of /proc/<pid>/stat, fields 14 and 15 counted after the command name.
std::optional<std::pair<long long, long long>> cpu_ticks(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  long long user = 0, system = 0;
  if (!(rest >> user >> system)) return std::nullopt;
  return std::pair{user, system};
}

uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// The answer, and the script that streams it in deltas of `chunk` bytes.
std::pair<std::string, std::string> answer_script(size_t chunk) {
  std::string answer;
  for (int i = 1; i <= kLines; ++i) answer += answer_line(i);
  std::string script = "turn\n  rate 3333\n";
  for (size_t at = 0; at < answer.size(); at += chunk) {
    script += "  text ";
    for (char c : answer.substr(at, chunk))
      script += c == '\n' ? std::string("\\n") : c == ' ' ? "\\x20" : std::string(1, c);
    script += '\n';
  }
  return {answer, script};
}

bool wait_for(dovek_tui::testing_tmux::Tmux& tmux, std::string_view text, std::chrono::seconds limit) {
  return dovek_testing::wait_until([&] { return tmux.screen().find(text) != std::string::npos; }, limit,
                                   std::chrono::milliseconds(50));
}

void BM_ChatStreams10000Lines(benchmark::State& state) {
  auto tmux_path = dovek_tui::testing_tmux::find_tmux();
  if (!tmux_path) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  dovek_testing::TempDir home;
  const auto work = home.path() / "work";
  std::filesystem::create_directories(work);
  dovek_testing::write_login(home.path() / ".velmora");
  const auto [answer, text] = answer_script(static_cast<size_t>(state.range(0)));
  auto script = fd::parse(text);
  if (!script.script) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  fd::Daemon daemon(fd::Options{.state_root = home.path() / ".velmora",
                                .script = *script.script,
                                .record = std::nullopt,
                                .requests = std::nullopt});
  dovek_tui::testing_tmux::Tmux tmux(*tmux_path, "bench-stream-" + std::to_string(::getpid()), work);
  const std::string velmora = VELMORA_BINARY;
  const auto pid_file = home.path() / "pid";
  const auto output = home.path() / "pane-output";
  tmux.start("env HOME=" + home.path().string() + " VELMORA_REDUCED_MOTION=1 sh -c 'sleep 0.3; " + velmora +
                 " trust add . >/dev/null && echo $$ > " + pid_file.string() + " && exec " + velmora + "'",
             100, 30);
  if (!tmux.wait_for("Dovek anything")) {
    state.SkipWithError("the chat did not start");
    return;
  }
  std::string pid;
  std::ifstream(pid_file) >> pid;
  tmux.run({"pipe-pane", "-o", "cat >> " + output.string()});
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    // One more character typed into a composer that holds text, at rest.
    tmux.keys("abc");
    if (!wait_for(tmux, "→ abc", std::chrono::seconds(10))) {
      state.SkipWithError("the typed keys never showed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto before_key = size_of(output);
    tmux.keys("Q");
    if (!wait_for(tmux, "→ abcQ", std::chrono::seconds(10))) {
      state.SkipWithError("the typed key never showed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["keystroke_bytes"] = static_cast<double>(size_of(output) - before_key);
    tmux.key("C-u");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto cpu_before = cpu_ticks(pid);
    const auto bytes_before = size_of(output);
    tmux.keys("stream");
    tmux.key("Enter");
    // The CPU of the second half beside the first tells whether a line's cost grows with the answer.
    std::optional<std::pair<long long, long long>> cpu_half;
    const bool ended = dovek_testing::wait_until(
        [&] {
          const auto screen = tmux.screen();
          if (!cpu_half && screen.find(answer_line(kLines / 2).substr(0, 11)) != std::string::npos)
            cpu_half = cpu_ticks(pid);
          return screen.find("─ Worked for ") != std::string::npos;
        },
        std::chrono::seconds(280), std::chrono::milliseconds(20));
    if (!ended) {
      state.SkipWithError("the turn did not end");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cpu_after = cpu_ticks(pid);
    if (!cpu_before || !cpu_after) {
      state.SkipWithError("the chat's /proc/<pid>/stat could not be read");
      return;
    }
    if (tmux.screen().find(answer_line(kLines).substr(0, 30)) == std::string::npos) {
      state.SkipWithError("the answer's last line is not on the screen");
      return;
    }
    const double bytes = static_cast<double>(size_of(output) - bytes_before);
    const double user_s = static_cast<double>(cpu_after->first - cpu_before->first) / hz;
    const double system_s = static_cast<double>(cpu_after->second - cpu_before->second) / hz;
    const double cpu_s = user_s + system_s;
    state.counters["cpu_s"] = cpu_s;
    state.counters["user_s"] = user_s;
    state.counters["system_s"] = system_s;
    if (cpu_half) {
      auto ticks = [](const std::pair<long long, long long>& t) { return t.first + t.second; };
      state.counters["first_half_cpu_s"] = static_cast<double>(ticks(*cpu_half) - ticks(*cpu_before)) / hz;
      state.counters["second_half_cpu_s"] = static_cast<double>(ticks(*cpu_after) - ticks(*cpu_half)) / hz;
    }
    state.counters["cpu_us_per_line"] = cpu_s * 1e6 / kLines;
    state.counters["bytes_written"] = bytes;
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
    state.counters["written_per_answer_byte"] = bytes / static_cast<double>(answer.size());
  }
}
// Deltas of 7 bytes (a model's tokens), and of one whole 31-byte line.
BENCHMARK(BM_ChatStreams10000Lines)->Arg(7)->Arg(31)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

}  // namespace dovek_bench
