// The engine's own cost per turn over a loopback gateway, and what a long session keeps in
// memory compared with its transcript on disk.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <variant>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "bench/smoke.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/turns/turn.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_bench {

namespace {

namespace dispatch = dovek_execution_contracts::dispatch;
namespace outcome = dovek_execution_contracts::outcome;
using dovek_async::Async;
using dovek_core::session::ChatSession;
using dovek_core::session::UserInput;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_formats::json::Value;
using dovek_testing::GatewayReply;

// Stands in for real tools, so that a turn's cost is the engine's and not a tool's: it offers no
// definitions, approves every call and answers each with the same text, whatever the name or
// arguments. The constructor sets the size of that text, which is how a benchmark chooses how much
// each call adds to the history.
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

// Closes the rounds that carry tool calls as well as those that carry only text, so the scripts
// below pair each tool round with a second reply for the request that follows it.
const std::string kStop = R"({"choices":[{"delta":{},"finish_reason":"stop"}]})";
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":5,"total_tokens":55}})";
// The index is used for both the position and the id: tool_call(1) has index 1 and id "c1". Two
// calls in one round must therefore be given different indexes to stay apart.
std::string tool_call(int index) {
  return R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":"c)" +
         std::to_string(index) + R"(","function":{"name":"read","arguments":"{}"}}]}}]})";
}

// The options keep a pointer to the runtime beside them, so a fixture has to stay where it was
// built. Sessions write their transcripts under its directory and talk to its gateway, so it must
// also outlive them; the benchmarks declare it first for that reason.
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

  // Each call makes a separate session with a transcript of its own, all under one state
  // directory. The writer is a real one, so a turn's figure includes saving it.
  ChatSession session() {
    ChatSession s = ChatSession::create(config, "token").value();
    auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value();
    s.writer = dovek_session_store::writer::SessionWriter::create_for_model_target(paths, s.provider_name, s.model,
                                                                                   dir.path().string())
                   .value();
    s.provider_base_url = gateway.base_url();
    // A window of a billion tokens, with automatic compaction off, keeps the whole conversation in
    // the history. A compaction midway would shrink the very memory that the long-session
    // benchmark measures.
    s.model_context_windows[dovek_core::session::capacity::capacity_key(s)] = 1'000'000'000;
    s.auto_compact_enabled = false;
    return s;
  }
};

// One turn as a host runs it: a task of the runtime, awaited from here.
[[nodiscard]] std::expected<void, dovek_core::DovekError> run_turn(Fixture& f, ChatSession& s,
                                                                   std::shared_ptr<const dispatch::ToolDispatch> tools,
                                                                   dovek_core::session::turn_events::TurnSink& sink) {
  // The context holds plain pointers to the session, the sink and the options, and itself lives in
  // this frame. Waiting for the task before returning is what keeps them all valid while the turn
  // runs on another thread.
  dovek_core::session::turn::TurnContext turn{.session = &s,
                                              .input = UserInput::text_only("go"),
                                              .dispatch = std::move(tools),
                                              .sink = &sink,
                                              .cancel = CancelToken(),
                                              .options = &f.options};
  return dovek_async::spawn(f.runtime.executor(), dovek_core::session::turn::run_turn(turn)).wait();
}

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
  // One session serves all iterations, so creating it and its transcript is not part of the time.
  ChatSession s = f.session();
  for (auto _ : state) {
    // Both replies are queued before the turn starts, in the order it asks for them: the first
    // request gets the text and the two tool calls, the second, sent with their results, gets
    // "done".
    f.gateway.push_chat(GatewayReply::sse(round));
    f.gateway.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"done"}}]})", kStop, kUsage}));
    auto r = run_turn(f, s, tools, sink);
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
  // Blocks large enough to be mapped on their own are counted in hblkhd and not in uordblks, so
  // the sum of both is needed.
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The first two fields of statm are the total and the resident size, in pages; the total is read
// only to reach the second. With pages of 4,096 bytes, 2,560 resident pages give 10,485,760 bytes.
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
      if (!run_turn(f, warm, tools, sink)) {
        state.SkipWithError("the warm-up turn failed");
        return;
      }
    }
    ChatSession s = f.session();
    // Read once the session exists and the warm-up session is gone, so that only what the turns
    // add is counted.
    uint64_t before = resident_bytes();
    uint64_t live_before = live_heap_bytes();
    // The history is not cleared here, unlike in the benchmark above. A full run of 1,000 turns
    // keeps 1,000 x 16,384 bytes, about 16 MB, of tool output alone.
    for (int turn = 0; turn < dovek_bench::sized(1000, 10); ++turn) {
      f.gateway.push_chat(GatewayReply::sse({tool_call(0), kStop, kUsage}));
      f.gateway.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})", kStop, kUsage}));
      auto r = run_turn(f, s, tools, sink);
      if (!r) {
        state.SkipWithError(("turn " + std::to_string(turn) + " failed: " + r.error().to_string()).c_str());
        return;
      }
    }
    uint64_t growth = resident_bytes() - before;
    uint64_t live_growth = live_heap_bytes() - live_before;
    // The size of this session's file only; the warm-up turn was written to another one.
    auto transcript = std::filesystem::file_size(s.writer->path());
    state.counters["resident_growth_bytes"] = static_cast<double>(growth);
    state.counters["transcript_bytes"] = static_cast<double>(transcript);
    // Growth of 24 MB against a transcript of 16 MB reads as 1.5. The live heap growth is given
    // beside it to tell what the session holds from what the allocator merely keeps.
    state.counters["growth_per_transcript_byte"] = static_cast<double>(growth) / static_cast<double>(transcript);
    state.counters["live_heap_growth_bytes"] = static_cast<double>(live_growth);
  }
}
BENCHMARK(BM_ResidentGrowthOverThousandTurns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Linux lists each thread of the process as one entry in this directory, the calling thread
// included.
uint64_t thread_count() {
  uint64_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Counts the turns whose answer has begun to stream.
class StartSink : public dovek_core::session::turn_events::TurnSink {
 public:
  explicit StartSink(std::atomic<int>& started) : started_(started) {}
  void emit(dovek_core::session::turn_events::TurnEvent e) override {
    // Only the first piece of text counts, so a turn adds one however many chunks it streams. The
    // flag can be a plain bool because each sink serves a single turn, while the counter is shared
    // by turns on several threads and has to be atomic.
    if (!seen_ && std::holds_alternative<dovek_core::session::turn_events::AssistantText>(e)) {
      seen_ = true;
      started_.fetch_add(1);
    }
  }

 private:
  std::atomic<int>& started_;
  bool seen_ = false;
};

// What one process pays for the sessions it hosts: 100 loaded sessions (each after one turn of
// its own), then 10 of them in a turn whose answer is streaming. Threads from /proc/self/task,
// resident memory from /proc/self/statm, each against the figure before.
void BM_HostedSessions(benchmark::State& state) {
  const int kSessions = dovek_bench::sized(100, 10);
  // Must not exceed the number of sessions, since the running turns take the first ten of them by
  // index.
  constexpr int kRunning = 10;
  for (auto _ : state) {
    Fixture f;
    auto tools = std::make_shared<Tools>(64);
    NullSink sink;
    {
      ChatSession warm = f.session();
      f.gateway.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})", kStop, kUsage}));
      if (!run_turn(f, warm, tools, sink)) {
        state.SkipWithError("the warm-up turn failed");
        return;
      }
    }
    ::malloc_trim(0);
    // The trim just before hands freed memory back to the system. Without it the sessions could
    // fill pages left over from the warm-up, and their cost would look smaller than it is.
    const uint64_t threads_before = thread_count();
    const uint64_t resident_before = resident_bytes();

    std::vector<ChatSession> sessions;
    // Room for all of them at once, so that growing the vector does not move sessions and leave
    // freed blocks behind in the resident figure.
    sessions.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(f.session());
      f.gateway.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"ok"}}]})", kStop, kUsage}));
      // Each turn is awaited before the next session is made, so no turn is running when the idle
      // figures are read.
      if (!run_turn(f, sessions.back(), tools, sink)) {
        state.SkipWithError("a session's first turn failed");
        return;
      }
    }
    ::malloc_trim(0);
    const uint64_t threads_idle = thread_count();
    const uint64_t resident_idle = resident_bytes();

    // Each running turn's answer holds its last chunks back until the figures are taken.
    std::atomic<int> started{0};
    // Each context points to its sink, so the sinks are allocated one by one: their addresses stay
    // the same while the vector grows. The contexts are held in the same way for the turns that
    // use them.
    std::vector<std::unique_ptr<StartSink>> sinks;
    std::vector<std::unique_ptr<dovek_core::session::turn::TurnContext>> contexts;
    std::vector<dovek_async::TaskHandle<std::expected<void, dovek_core::DovekError>>> running;
    for (int i = 0; i < kRunning; ++i) {
      auto head = "data: " + std::string(R"({"choices":[{"delta":{"content":"streaming"}}]})") + "\n\n";
      auto tail = "data: " + kStop + "\n\ndata: " + kUsage + "\n\ndata: [DONE]\n\n";
      // The head goes out at once and the tail three seconds later. The figures are read in that
      // gap, while all ten answers are begun and none has finished.
      f.gateway.push_chat(GatewayReply{dovek_testing::HttpResponse::streamed(
          {{head, std::chrono::milliseconds(0)}, {tail, std::chrono::milliseconds(3000)}})});
      sinks.push_back(std::make_unique<StartSink>(started));
      contexts.push_back(std::make_unique<dovek_core::session::turn::TurnContext>(
          dovek_core::session::turn::TurnContext{.session = &sessions[i],
                                                 .input = UserInput::text_only("go"),
                                                 .dispatch = tools,
                                                 .sink = sinks.back().get(),
                                                 .cancel = CancelToken(),
                                                 .options = &f.options}));
      running.push_back(
          dovek_async::spawn(f.runtime.executor(), dovek_core::session::turn::run_turn(*contexts.back())));
    }
    (void)dovek_testing::wait_until([&] { return started.load() >= kRunning; }, std::chrono::minutes(5));
    const uint64_t threads_running = thread_count();
    const uint64_t resident_running = resident_bytes();
    // The turns use the sinks, contexts and sessions of this scope, so each has to end before the
    // scope does.
    for (auto& task : running) {
      if (!task.wait()) state.SkipWithError("a running turn failed");
    }

    // Converts before subtracting, so a figure that fell gives a negative result and not a huge
    // unsigned one. From 20 threads to 25 over 10 turns gives 0.5.
    auto per = [](uint64_t after, uint64_t before, int n) {
      return (static_cast<double>(after) - static_cast<double>(before)) / n;
    };
    state.counters["threads_per_idle_session"] = per(threads_idle, threads_before, kSessions);
    state.counters["resident_bytes_per_idle_session"] = per(resident_idle, resident_before, kSessions);
    // Measured from the idle figures and not from the start, so that the sessions' own cost is not
    // counted again in that of a turn.
    state.counters["threads_per_running_turn"] = per(threads_running, threads_idle, kRunning);
    state.counters["resident_bytes_per_running_turn"] = per(resident_running, resident_idle, kRunning);
  }
}
// The counters are the result here. The reported time covers the whole pass, with the set-up and
// the three seconds of held-back answers in it.
BENCHMARK(BM_HostedSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
