// The hand-off of a compaction over a working set of n tool receipts, with a budget that holds
// them all: each receipt is fitted once per pass, so the cost per receipt should stay the same
// whatever n is, not grow with the receipts already selected.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_bench {

namespace {

void BM_CompactionHandoffOverReceipts(benchmark::State& state) {
  const auto receipts = static_cast<size_t>(state.range(0));
  static const auto config = std::make_unique<dovek_config::Config>(dovek_config::Config::default_config());
  auto session = dovek_core::session::ChatSession::create(*config, "token").value();
  const dovek_formats::json::Value arguments(
      dovek_formats::json::Object{{"path", dovek_formats::json::Value("a.txt")}});
  for (size_t i = 0; i < receipts; ++i)
    session.working_set.record_receipt(i, i % 5 == 0 ? "apply_patch" : "read_file", arguments,
                                       "line " + std::to_string(i) + "\nmore", i % 7 == 0, std::nullopt, {});
  size_t kept = 0;
  for (auto _ : state) {
    auto handoff = session.build_compaction_handoff("The summary.", 1'000'000'000);
    kept = handoff.tool_receipts.size();
    benchmark::DoNotOptimize(handoff);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["per_receipt"] = time_per(static_cast<double>(receipts));
}
BENCHMARK(BM_CompactionHandoffOverReceipts)
    ->Arg(sized(1000, 100))
    ->Arg(sized(16000, 400))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace dovek_bench
