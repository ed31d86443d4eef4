// Keystroke-to-screen latency of the interactive chat while a reply streams: the real `velmora`
// in tmux against the scripted daemon, which streams 500 chunks a second. Each sample types one
// character into the composer and polls the pane until it shows; reported as the 50th and 95th
// percentile in milliseconds (the poll itself, one capture of the pane, is included).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "dovek-tui/tmux_testing.h"
#include "testing/fake_daemon.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

using Clock = std::chrono::steady_clock;
namespace fd = dovek_testing::fake_daemon;

using dovek_testing::write_login;

// The real chat in tmux, 100 by 30, against the scripted daemon in a signed-in home of its own,
// its first screen up.
struct Chat {
  dovek_testing::TempDir home;
  std::optional<fd::Daemon> daemon;
  std::optional<dovek_tui::testing_tmux::Tmux> tmux;

  // Whether the chat came up; `state` is told why not.
  bool start(benchmark::State& state, const std::string& script_text, const std::string& name) {
    auto tmux_path = dovek_tui::testing_tmux::find_tmux();
    if (!tmux_path) {
      state.SkipWithError("tmux is not installed");
      return false;
    }
    const auto work = home.path() / "work";
    std::filesystem::create_directories(work);
    write_login(home.path() / ".velmora");
    auto script = fd::parse(script_text);
    daemon.emplace(fd::Options{.state_root = home.path() / ".velmora",
                               .script = *script.script,
                               .record = std::nullopt,
                               .requests = std::nullopt});
    tmux.emplace(*tmux_path, name, work);
    const std::string velmora = VELMORA_BINARY;
    tmux->start("env HOME=" + home.path().string() + " sh -c 'sleep 0.3; " + velmora + " trust add . >/dev/null && " +
                    velmora + "; sleep 60'",
                100, 30);
    if (!tmux->wait_for("Dovek anything")) {
      state.SkipWithError("the chat did not start");
      return false;
    }
    return true;
  }
};

void BM_ChatKeystrokeWhileStreaming(benchmark::State& state) {
  Chat chat;
  if (!chat.start(state, "turn\n  rate 500\n  repeat 100000 x\n", "bench-keys")) return;
  auto& tmux = *chat.tmux;
  tmux.keys("stream");
  tmux.key("Enter");
  if (!tmux.wait_for("esc to interrupt")) {
    state.SkipWithError("the turn did not start");
    return;
  }
  std::vector<double> ms;
  std::string typed;
  for (auto _ : state) {
    if (typed.size() >= 40) {
      state.PauseTiming();
      for (size_t i = 0; i < typed.size(); ++i) tmux.key("BSpace");
      typed.clear();
      tmux.wait_for("→ A", /*present=*/false);
      state.ResumeTiming();
    }
    // Capital letters: nothing else on the screen starts with "→ " and one of them.
    typed += static_cast<char>('A' + typed.size() % 26);
    const auto t0 = Clock::now();
    tmux.keys(std::string(1, typed.back()));
    while (tmux.screen().find("→ " + typed) == std::string::npos) {
      if (Clock::now() - t0 > std::chrono::seconds(5)) {
        state.SkipWithError("the key never showed");
        return;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}
BENCHMARK(BM_ChatKeystrokeWhileStreaming)->Iterations(dovek_bench::sized(120, 3))->Unit(benchmark::kMillisecond);

// A paste from a terminal without bracketed paste: one word of N characters arrives as N typed
// keys, then a blank and a marker; timed until the marker shows. The time per key should not
// grow with N (each key costs the same however long the draft already is).
void BM_ChatPasteAsTypedKeys(benchmark::State& state) {
  Chat chat;
  if (!chat.start(state, "turn\n  text done\n", "bench-paste")) return;
  auto& tmux = *chat.tmux;
  const auto n = static_cast<size_t>(state.range(0));
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string marker = "END" + std::to_string(++round);
    const auto t0 = Clock::now();
    tmux.paste_as_keys(std::string(n, 'x') + " " + marker);
    if (!tmux.wait_for(marker)) {
      state.SkipWithError("the paste never showed whole");
      return;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    tmux.key("C-u");
    tmux.wait_for(marker, /*present=*/false);
    state.ResumeTiming();
  }
  state.counters["us_per_key"] = seconds / static_cast<double>(state.iterations()) / static_cast<double>(n) * 1e6;
}
BENCHMARK(BM_ChatPasteAsTypedKeys)
    ->Arg(dovek_bench::sized(20'000, 2'000))
    ->Arg(dovek_bench::sized(80'000, 8'000))
    ->Iterations(dovek_bench::sized(3, 1))
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
