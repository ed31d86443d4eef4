// The engine's own cost per turn over a loopback gateway, and what a long session keeps in
// memory compared with its transcript on disk.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/turns/turn.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"

namespace {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
using dovek_async::Async;
using dovek_core::session::ChatSession;
using dovek_core::session::UserInput;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_formats::json::Value;
using dovek_testing::GatewayReply;

class Tools : public dispatch::ToolDispatch {
 public:
  explicit Tools(size_t output_bytes) : output_(output_bytes, 'o') {}
  std::vector<dispatch::ToolDefinition> definitions() const override { return {}; }
  bool is_read_only(std::string_view) const override { return true; }
  bool is_read_only_call(std::string_view, const Value&) const override { return true; }
  bool allowed_in_mode_call(bool, std::string_view, const Value&) const override { return true; }
  bool requires_exclusive_call(std::string_view, const Value&) const override { return false; }
  dispatch::ToolSurface tool_surface(std::string_view) const override { return dispatch::kOrdinarySurface; }
  Async<outcome::ApprovalDecision> approve(std::string_view, std::string_view, const Value&,
                                           CancelToken) const override {
    co_return outcome::ApprovalDecision::Approve;
  }
  Async<outcome::ToolOutcome> dispatch(std::string_view, std::string_view, Value, CancelToken,
                                       dovek_execution_contracts::progress::ToolChunkTx) const override {
    co_return outcome::ToolOutcome::ok(output_);
  }

 private:
  std::string output_;
};

class NullSink : public dovek_core::session::turn_events::TurnSink {
 public:
  void emit(dovek_core::session::turn_events::TurnEvent) override {}
};

const std::string kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"total_tokens":55}})";
std::string tool_call(int index) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":"c)" +
         std::to_string(index) + R"(","function":{"name":"read","arguments":"{}"}}]}}]})";
}

struct Fixture {
  dovek_testing::TempDir dir;
  dovek_async::Runtime runtime{2, 2};
  dovek_testing::FakeGateway gateway;
  dovek_config::Config config = dovek_config::Config::default_config();
  dovek_core::session::engine::EngineOptions options;

  Fixture() {
    options.runtime = &runtime;
    // A long conversation resends its whole history with every request; kept, those bodies
    // would dwarf what the engine itself holds.
    gateway.record_bodies(false);
  }

  ChatSession session() {
    ChatSession s = ChatSession::create(config, "token").value();
    auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value();
    s.writer = dovek_session_store::writer::SessionWriter::create_for_model_target(paths, s.provider_name, s.model,
                                                                                   dir.path().string())
                   .value();
    s.provider_base_url = gateway.base_url();
    s.model_context_windows[dovek_core::session::capacity::capacity_key(s)] = 1'000'000'000;
    s.auto_compact_enabled = false;
    return s;
  }
};

// A turn of 200 streamed text chunks and two tool calls, then the closing answer.
void BM_TurnWithStreamAndTwoTools(benchmark::State& state) {
  Fixture f;
  std::vector<std::string> round;
  for (int i = 0; i < 200; ++i) round.push_back(R"({"choices":[{"delta":{"content":"word "}}]})");
  round.push_back(tool_call(0));
  round.push_back(tool_call(1));
  round.push_back(kStop);
  round.push_back(kUsage);
  auto tools = std::make_shared<Tools>(64);
  NullSink sink;
  ChatSession s = f.session();
  for (auto _ : state) {
    f.gateway.push_chat(GatewayReply::sse(round));
    f.gateway.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"done"}}]})", kStop, kUsage}));
    auto r = dovek_core::session::turn::run_turn(s, UserInput::text_only("go"), tools, sink, CancelToken(), f.options);
    if (!r) state.SkipWithError(("turn failed: " + r.error().to_string()).c_str());
    // Each turn starts from a short history, so that the figure is per turn, not per session size.
    state.PauseTiming();
    s.history.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TurnWithStreamAndTwoTools)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes the allocator has handed out and not taken back (heap and mapped chunks): what the
// process holds, apart from freed memory the allocator keeps for reuse.
uint64_t live_heap_bytes() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// 1,000 turns, each with one tool call returning 16 KB; resident growth against the transcript.
void BM_ResidentGrowthOverThousandTurns(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f;
    auto tools = std::make_shared<Tools>(16 * 1024);
    NullSink sink;
    // One turn of a throwaway session first: the code, threads and connections that any first
    // turn brings in are not the conversation's growth.
    {
      ChatSession warm = f.session();
      f.gateway.push_chat(GatewayReply::sse({tool_call(0), kStop, kUsage}));
      f.gateway.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})", kStop, kUsage}));
      if (!dovek_core::session::turn::run_turn(warm, UserInput::text_only("go"), tools, sink, CancelToken(),
                                               f.options)) {
        state.SkipWithError("the warm-up turn failed");
        return;
      }
    }
    ChatSession s = f.session();
    uint64_t before = resident_bytes();
    uint64_t live_before = live_heap_bytes();
    for (int turn = 0; turn < 1000; ++turn) {
      f.gateway.push_chat(GatewayReply::sse({tool_call(0), kStop, kUsage}));
      f.gateway.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})", kStop, kUsage}));
      auto r =
          dovek_core::session::turn::run_turn(s, UserInput::text_only("go"), tools, sink, CancelToken(), f.options);
      if (!r) {
        state.SkipWithError(("turn " + std::to_string(turn) + " failed: " + r.error().to_string()).c_str());
        return;
      }
    }
    uint64_t growth = resident_bytes() - before;
    uint64_t live_growth = live_heap_bytes() - live_before;
    auto transcript = std::filesystem::file_size(s.writer->path());
    state.counters["resident_growth_bytes"] = static_cast<double>(growth);
    state.counters["transcript_bytes"] = static_cast<double>(transcript);
    state.counters["growth_per_transcript_byte"] = static_cast<double>(growth) / static_cast<double>(transcript);
    state.counters["live_heap_growth_bytes"] = static_cast<double>(live_growth);
  }
}
BENCHMARK(BM_ResidentGrowthOverThousandTurns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
