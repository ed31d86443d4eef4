// One tool batch of n calls, as the stream loop runs a model response that asks for them: the
// cost per call should stay the same whatever n is. Calls that must each run alone let in only the
// next one as they finish; calls shown live wait for room on the batch's bounded event channel,
// and each event the batch takes lets in only the next waiting call.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "config/config.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/tools/tool_calls.h"

namespace dovek_bench {

namespace {

namespace msg = mirel_core::completion::message;
namespace dispatch = dovek_execution_contracts::dispatch;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_formats::json::Value;

// Every call is approved and answers at once; it must run alone when `exclusive`.
class ExclusiveTools : public dispatch::ToolDispatch {
 public:
  explicit ExclusiveTools(bool exclusive = true) : exclusive_(exclusive) {}
  std::vector<dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return false; }
  bool is_read_only_call(std::string_view, const Value&) const override { return false; }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const Value&) const override { return exclusive_; }
  dispatch::ToolSurface tool_surface(std::string_view) const override { return dispatch::kOrdinarySurface; }
  dovek_async::Async<ApprovalDecision> approve(std::string_view, std::string_view, const Value&,
                                               dovek_execution_contracts::cancel::CancelToken) const override {
    co_return ApprovalDecision::Approve;
  }
  dovek_async::Async<ToolOutcome> dispatch(std::string_view, std::string_view, Value,
                                           dovek_execution_contracts::cancel::CancelToken,
                                           dovek_execution_contracts::progress::ToolChunkTx) const override {
    co_return ToolOutcome::ok("done");
  }

 private:
  bool exclusive_;
};

class QuietSink : public dovek_core::session::turn_events::TurnSink {
 public:
  explicit QuietSink(bool live = false) : live_(live) {}
  void emit(dovek_core::session::turn_events::TurnEvent) override {}
  bool live_tool_events() const override { return live_; }

 private:
  bool live_;
};

void run_batches(benchmark::State& state, bool exclusive, bool live) {
  const auto calls = static_cast<size_t>(state.range(0));
  static const auto config = std::make_unique<dovek_config::Config>(dovek_config::Config::default_config());
  auto session = dovek_core::session::ChatSession::create(*config, "token").value();
  dovek_async::Runtime runtime{1, 1};
  auto tools = std::make_shared<const ExclusiveTools>(exclusive);
  QuietSink sink(live);
  dovek_execution_contracts::cancel::CancelToken cancel;
  std::vector<msg::ToolCall> batch;
  for (size_t i = 0; i < calls; ++i) batch.push_back({"call_" + std::to_string(i), {"write", Value()}});
  dovek_core::session::tool_calls::BatchOptions options{&runtime};

  for (auto _ : state) {
    auto task = dovek_async::spawn(runtime.executor(),
                                   dovek_core::session::tool_calls::run_tool_calls(batch, session, tools, cancel, sink,
                                                                                   /*plan_mode=*/false, options));
    auto outcomes = task.wait();
    benchmark::DoNotOptimize(outcomes);
  }
  state.counters["per_call"] = time_per(static_cast<double>(calls));
}

void BM_ExclusiveToolBatch(benchmark::State& state) { run_batches(state, /*exclusive=*/true, /*live=*/false); }
BENCHMARK(BM_ExclusiveToolBatch)
    ->Arg(sized(100, 10))
    ->Arg(sized(3200, 40))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LiveToolBatch(benchmark::State& state) { run_batches(state, /*exclusive=*/false, /*live=*/true); }
BENCHMARK(BM_LiveToolBatch)->Arg(sized(100, 10))->Arg(sized(3200, 40))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
