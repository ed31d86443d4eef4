// Committing the tool results of one model response with n tool calls, as the stream loop does:
// each result finds its call in the reply, so the cost per result should stay the same whatever
// n is, not grow with the calls of the reply.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_bench {

namespace {

namespace msg = mirel_core::completion::message;
using dovek_execution_contracts::outcome::ToolOutcome;

void BM_CommitToolResultsOfOneReply(benchmark::State& state) {
  const auto calls = static_cast<size_t>(state.range(0));
  static const auto config = std::make_unique<dovek_config::Config>(dovek_config::Config::default_config());
  auto session = dovek_core::session::ChatSession::create(*config, "token").value();
  std::vector<msg::AssistantContent> reply;
  std::vector<std::string> ids;
  for (size_t i = 0; i < calls; ++i) {
    ids.push_back("call_" + std::to_string(i));
    reply.emplace_back(msg::ToolCall{ids.back(), {"read_file", dovek_formats::json::Value()}});
  }
  session.commit_assistant("", {}, std::move(reply), /*stopped_early=*/false, /*dispatch=*/nullptr);
  const size_t reply_end = session.history.size();
  std::vector<ToolOutcome> outcomes;
  for (size_t i = 0; i < calls; ++i) outcomes.push_back(ToolOutcome::ok("line " + std::to_string(i)));
  std::vector<dovek_core::session::ToolResultToCommit> batch;
  for (size_t i = 0; i < calls; ++i) batch.push_back({ids[i], &outcomes[i]});

  for (auto _ : state) {
    auto committed = session.commit_tool_results(batch);
    benchmark::DoNotOptimize(committed);
    state.PauseTiming();
    session.history.resize(reply_end);
    session.working_set.receipts.clear();
    state.ResumeTiming();
  }
  state.counters["per_result"] = time_per(static_cast<double>(calls));
}
BENCHMARK(BM_CommitToolResultsOfOneReply)
    ->Arg(sized(100, 10))
    ->Arg(sized(3200, 40))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace dovek_bench
