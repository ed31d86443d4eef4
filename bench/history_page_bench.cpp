// One page of a saved session's history, read from the middle of the transcript: the cost should
// not grow with the transcript's length (the page seeks to its record and reads about 256 KiB).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "dovek-app-server/history.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

struct Transcript {
  std::filesystem::path path;
  uint64_t middle = 0;  // a record boundary halfway through
};

// Transcripts of about `megabytes` MB of turns (a user message, a 1.5 KB reply, a tool result),
// made once per size for the whole run.
const Transcript& transcript_of(int megabytes) {
  static dovek_testing::TempDir dir;
  static std::map<int, Transcript> made;
  if (auto it = made.find(megabytes); it != made.end()) return it->second;
  Transcript t{dir.path() / (std::to_string(megabytes) + ".jsonl"), 0};
  std::ofstream out(t.path, std::ios::binary);
  out << R"({"ts":"2025-01-01T12:00:00Z","kind":"meta","data":{"id":"bench","model_provider":"p","model":"m",)"
      << R"("cli_version":"1","created_at":1735732800,"cwd":"/work"}})"
      << "\n";
  const uint64_t target = static_cast<uint64_t>(megabytes) * 1'000'000;
  const std::string reply(1500, 'r');
  uint64_t written = static_cast<uint64_t>(out.tellp());
  for (int turn = 0; written < target; ++turn) {
    if (t.middle == 0 && written >= target / 2) t.middle = written;
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", turn);
    out << R"({"turn_id":")" << id << R"(","ts":"2025-01-01T12:00:01Z","kind":"user","data":{"text":"fix the )"
        << "failing test number " << turn << R"(","agent_messages":[]}})"
        << "\n"
        << R"({"turn_id":")" << id << R"(","ts":"2025-01-01T12:00:02Z","kind":"tool_result","data":{"call_id":"c)"
        << turn << R"(","content":"exit 0\nok: 12 passed, 0 failed","images":[],"is_error":false,)"
        << R"("committed_changes":[]}})"
        << "\n"
        << R"({"turn_id":")" << id << R"(","ts":"2025-01-01T12:00:03Z","kind":"assistant","data":{"text":")" << reply
        << R"(","tool_calls":[]}})"
        << "\n";
    written = static_cast<uint64_t>(out.tellp());
  }
  return made.emplace(megabytes, std::move(t)).first->second;
}

void BM_HistoryPageFromTheMiddle(benchmark::State& state) {
  const auto& t = transcript_of(static_cast<int>(state.range(0)));
  dovek_app_server::history::ReadRequest request{
      .transcript = t.path, .session_id = "bench", .account_id = "local:bench", .record = t.middle};
  size_t items = 0;
  for (auto _ : state) {
    auto page = dovek_app_server::history::read_history(request);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    items = page->following.size() + (page->page ? 1 : 0);
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_HistoryPageFromTheMiddle)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
