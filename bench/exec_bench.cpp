// The whole `velmora exec` process against the fake gateway: the wall time of a one-turn run
// next to the time the gateway itself takes to serve the same script to a plain client, and the
// peak resident memory of a run whose turn returns 16 KB of tool output.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/exec_home.h"
#include "bench/smoke.h"
#include "http/client.h"

namespace dovek_bench {

namespace {

using dovek_bench::ExecHome;
using dovek_bench::median;
using dovek_bench::Run;
using dovek_bench::usable;
using Clock = std::chrono::steady_clock;

// A text answer of 200 streamed deltas.
std::string text_script() {
  std::string s = "reply\n";
  for (int i = 0; i < 200; ++i) s += "text word \n";
  s += "usage 900 200\nfinish stop\n";
  return s;
}

// A shell call whose output is 16 KB, then the closing answer.
const std::string kToolScript =
    "reply\n"
    "tool 0 call_1 shell {\"command\":\"yes x | head -c 16384\"}\n"
    "usage 900 20\n"
    "finish tool_calls\n"
    "reply\n"
    "text done\n"
    "usage 17000 2\n"
    "finish stop\n";

void BM_ExecTextTurnAgainstGatewayAlone(benchmark::State& state) {
  ExecHome home;
  const std::string script = text_script();
  home.queue(script);
  if (!usable(state, home.exec({"--ephemeral", "Say hello"}))) return;
  double exec_total = 0, gateway_total = 0;
  std::vector<double> execs, gateways;
  for (auto _ : state) {
    home.queue(script);
    Run run = home.exec({"--ephemeral", "Say hello"});
    if (!usable(state, run)) return;
    exec_total += run.seconds;
    execs.push_back(run.seconds);
    state.PauseTiming();
    gateways.push_back(home.serve_alone(script, 1));
    gateway_total += gateways.back();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["exec_ms"] = exec_total / n * 1e3;
  state.counters["gateway_ms"] = gateway_total / n * 1e3;
  state.counters["added_ms"] = (exec_total - gateway_total) / n * 1e3;
  state.counters["added_pct"] = gateway_total > 0 ? (exec_total - gateway_total) / gateway_total * 100 : 0;
  // On a busy machine a few slow runs move the means; the medians show the usual run.
  state.counters["exec_median_ms"] = median(execs) * 1e3;
  state.counters["added_median_ms"] = (median(execs) - median(gateways)) * 1e3;
}
BENCHMARK(BM_ExecTextTurnAgainstGatewayAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(dovek_bench::sized(20, 1));

void BM_ExecPeakResidentWithToolOutput(benchmark::State& state) {
  ExecHome home;
  uint64_t peak = 0;
  for (auto _ : state) {
    home.queue(kToolScript);
    Run run = home.exec({"--ephemeral", "Print sixteen kilobytes"});
    if (!usable(state, run)) return;
    peak = std::max(peak, run.peak_rss);
  }
  state.counters["peak_rss_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExecPeakResidentWithToolOutput)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(dovek_bench::sized(5, 1));

}  // namespace

}  // namespace dovek_bench
