// One tool batch of n calls that must each run alone, as the stream loop runs a model response
// that asks for them: the cost per call should stay the same whatever n is, since each call that
// finishes lets in only the next one.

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

// Every call must run alone, is approved and answers at once.
class ExclusiveTools : public dispatch::ToolDispatch {
 public:
  std::vector<dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return false; }
  bool is_read_only_call(std::string_view, const Value&) const override { return false; }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const Value&) const override { return true; }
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
};

class QuietSink : public dovek_core::session::turn_events::TurnSink {
 public:
  void emit(dovek_core::session::turn_events::TurnEvent) override {}
};

void BM_ExclusiveToolBatch(benchmark::State& state) {
  const auto calls = static_cast<size_t>(state.range(0));
  static const auto config = std::make_unique<dovek_config::Config>(dovek_config::Config::default_config());
  auto session = dovek_core::session::ChatSession::create(*config, "token").value();
  dovek_async::Runtime runtime{1, 1};
  auto tools = std::make_shared<const ExclusiveTools>();
  QuietSink sink;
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
BENCHMARK(BM_ExclusiveToolBatch)
    ->Arg(sized(100, 10))
    ->Arg(sized(3200, 40))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace dovek_bench
