// A session's turn log through a long turn of many tool calls, each streaming a few chunks: every
// chunk finds the entry of its own call, so the cost per event stays flat as the log grows. Past
// the budget, each new call's chunk makes the oldest chunk give way: the cost per event there is
// measured in a log of 2,000 calls and in one of 40,000, and stays alike (their ratio is the
// measure).

#include <benchmark/benchmark.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-app-server/subscribers/turn_log.h"

namespace dovek_bench {

namespace {

namespace v1 = dovek_protocol::v1;

v1::Notification turn_event(const std::function<void(v1::TurnEvent&)>& fill) {
  v1::Notification n;
  auto& e = n.set_turn_event_notification();
  e.thread_id = "t";
  e.turn_id = "u1";
  fill(e.event.emplace());
  return n;
}

// A tool call's start, then one chunk of it for each line.
void push_tool_call(std::vector<v1::Notification>& events, const std::string& id,
                    std::initializer_list<std::string_view> lines) {
  events.push_back(turn_event([&](v1::TurnEvent& e) { e.set_tool_call_start().call_id = id; }));
  for (std::string_view line : lines) {
    events.push_back(turn_event([&](v1::TurnEvent& e) {
      auto& c = e.set_tool_call_chunk();
      c.call_id = id;
      c.line = std::string(line);
    }));
  }
}

void BM_TurnLogToolCalls(benchmark::State& state) {
  const int64_t calls = sized<int64_t>(state.range(0), 100);
  std::vector<v1::Notification> events;
  for (int64_t i = 0; i < calls; ++i) {
    push_tool_call(events, "call-" + std::to_string(i), {"one", "two", "three"});
  }
  v1::Notification start;
  start.set_turn_started().turn_id = "u1";
  for (auto _ : state) {
    dovek_app_server::subscribers::turn_log::TurnLog log;
    log.record(start);
    for (const auto& e : events) log.record(e);
    benchmark::DoNotOptimize(log.bytes());
  }
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(events.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TurnLogToolCalls)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A log whose calls' chunks have filled the budget takes `kBatch` more calls, a start and a chunk
// each; every chunk makes the oldest logged chunk give way.
void BM_TurnLogPastTheBudget(benchmark::State& state) {
  namespace turn_log = dovek_app_server::subscribers::turn_log;
  const auto held = static_cast<size_t>(state.range(0));
  constexpr size_t kBatch = 1000;
  const std::string line(turn_log::kBudgetBytes / held, 'x');
  std::vector<v1::Notification> events;
  for (size_t i = 0; i < held + kBatch; ++i) {
    push_tool_call(events, "call-" + std::to_string(i), {line});
  }
  v1::Notification start;
  start.set_turn_started().turn_id = "u1";
  const size_t filled = 2 * held;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<turn_log::TurnLog> log(std::in_place);
    log->record(start);
    for (size_t i = 0; i < filled; ++i) log->record(events[i]);
    state.ResumeTiming();
    for (size_t i = filled; i < events.size(); ++i) log->record(events[i]);
    state.PauseTiming();
    benchmark::DoNotOptimize(log->bytes());
    log.reset();
    state.ResumeTiming();
  }
  state.counters["per_event"] = time_per(static_cast<double>(2 * kBatch));
}
BENCHMARK(BM_TurnLogPastTheBudget)
    ->Arg(2000)
    ->Arg(sized<int64_t>(40'000, 4'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace dovek_bench
